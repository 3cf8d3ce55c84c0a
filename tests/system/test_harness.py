"""The harness itself: what it reads of files that init and the log
collector are still writing."""

from handset import Sandbox


def test_a_journal_line_still_being_written_is_not_read(tmp_path):
    sb = Sandbox(tmp_path / "state")
    sb.journal_path.write_text(
        '2026-01-01T00:00:00.000000Z boot boot=1 reason=power-on\n'
        '2026-01-01T00:00:01.000000Z start boot=1 prog=/usr/local/bin/testd pid=12')
    entries = sb.journal()
    assert [e.event for e in entries] == ["boot"]
    assert sb.find("start") == []
    # An open quote in the unfinished part must not break the reader either.
    with open(sb.journal_path, "a") as f:
        f.write('3\n2026-01-01T00:00:02.000000Z request boot=1 cmd="/bin/initm')
    entries = sb.journal()
    assert [e.event for e in entries] == ["boot", "start"]
    assert entries[1]["pid"] == "123"


def test_a_log_line_still_being_written_is_not_read(tmp_path):
    sb = Sandbox(tmp_path / "state")
    sb.log_path.write_text("t1 daemon: ready\nt2 daemon: half")
    assert sb.log() == "t1 daemon: ready\n"
    assert sb.wait_log(r"ready", timeout=1) == "t1 daemon: ready"
