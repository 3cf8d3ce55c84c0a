"""A console tool run inside a sandbox on a pseudo-terminal: each prompt is
answered in turn, and everything the terminal showed is kept."""

import os
import pty
import re
import select
import time

PROMPT = re.compile(r"\]: $")


class Console:
    def __init__(self, sb, argv):
        self.master, slave = pty.openpty()
        self.proc = sb.spawn(argv, stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        self.shown = ""      # everything the terminal showed
        self.prompts = []    # each prompt line as it stood when it was answered
        self._mark = 0

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError:          # the tool ended and the slave closed
            return None
        if not data:
            return None
        self.shown += data.decode(errors="replace")
        return True

    def wait_prompt(self, timeout=10):
        """The next prompt line; None when the tool ended first."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            tail = self.shown[self._mark:]
            if PROMPT.search(tail):
                line = tail.splitlines()[-1] if tail.splitlines() else tail
                return line
            if self._read(0.2) is None:
                return None
        raise AssertionError(f"no prompt within {timeout} s; the terminal showed:\n{self.shown}")

    def answer(self, text):
        prompt = self.wait_prompt()
        if prompt is None:
            raise AssertionError(f"the tool ended before answer {text!r}:\n{self.shown}")
        self.prompts.append(prompt)
        self._mark = len(self.shown)
        os.write(self.master, text.encode() + b"\n")
        return prompt

    def finish(self, timeout=15):
        """Reads to the end; the exit status. A prompt left open fails the test."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r = self._read(0.2)
            if r is None and self.proc.poll() is not None:
                break
            if r is False and PROMPT.search(self.shown[self._mark:]) and self.proc.poll() is None:
                tail = self.shown[self._mark:]
                raise AssertionError(f"an unanswered prompt: {tail.splitlines()[-1]!r}")
        rc = self.proc.wait(timeout=max(1, end - time.monotonic()))
        os.close(self.master)
        return rc


def converse(sb, argv, answers):
    """Runs argv answering each prompt in turn; (exit status, Console)."""
    c = Console(sb, argv)
    for a in answers:
        c.answer(a)
    return c.finish(), c
