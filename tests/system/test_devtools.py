"""The start scripts' tools in device sandboxes: ifevent's four events reach a subscriber with
their classes, data and console texts, and "-nd" stops xnpd's frames in tshark's capture;
ledblink 500 500 leaves LED 1 (the power chip model's LED2 registers) blinking; battlevel makes
voxhub print the battery level the DSP model was given."""

import subprocess

from handset import wait_until
from test_relayd import Subscriber
from test_voxhub import BOARDCTL, LED2_ON, LED2_PER, regs
from test_voxhub_channels import media_up
from test_xnpd import INTERVAL, frames, handset, last_frame_at, lease_of, mac_of, wait_frames  # noqa: F401

IFEVENT, LEDBLINK, BATTLEVEL = "/bin/ifevent", "/bin/ledblink", "/bin/battlevel"


def test_ifevent_posts_each_event_with_its_text_and_nothing_for_other_arguments(make_sandbox):
    sb = make_sandbox(["wait /sbin/relayd"])
    sub = Subscriber(sb, ["sub", str(8 | 128 | 256)])
    cases = [
        ("-wlan", "Sending RELAYD_EVENT_WLAN to EM for tiwlan0...\n", (128, [1])),
        ("-ether", "Sending RELAYD_EVENT_WLAN for ethernet interface to EM\n", (128, [3])),
        ("-usb", "Sending RELAYD_EVENT_USB to EM\n", (8, [2])),
        ("-nd", "", (256, [5, 1])),
    ]
    for arg, text, event in cases:
        r = sb.run([IFEVENT, arg])
        assert (r.returncode, r.stdout) == (0, text), arg
        assert sub.events(1) == [event], arg
    # Upper case and unknown arguments post nothing: the next event seen is the one after them.
    for arg in ["-WLAN", "-ND", "-usb0"]:
        r = sb.run([IFEVENT, arg])
        assert (r.returncode, r.stdout) == (0, ""), arg
    r = sb.run([IFEVENT])
    assert (r.returncode, r.stdout) == (0, f"\nUsage: {IFEVENT} -nd|-wlan|-usb|-ether\n")
    sb.run([IFEVENT, "-usb"], check=True)
    assert sub.events(1) == [(8, [2])]
    assert sub.nothing_more()


def test_ifevent_nd_stops_xnpds_periodic_frames(handset):  # noqa: F811
    sb, net, pcap = handset
    mac = mac_of(sb)
    lease_of(net, mac)
    wait_frames(pcap, mac, 4, 30, what="the burst and an interval frame")
    sb.run([IFEVENT, "-nd"], check=True)
    subprocess.run(["sleep", "1"])
    stop_at = last_frame_at(net, pcap, mac)
    subprocess.run(["sleep", str(2 * INTERVAL + 1)])
    assert [f for f in frames(pcap, mac) if f["t"] > stop_at + 0.5] == []
    # The network back: the frames go again.
    sb.run(["/usr/local/bin/relaydprobe", "post", "256", "0", "2", "1"], check=True)
    wait_frames(pcap, mac, 1, INTERVAL + 5, after=stop_at + 0.5, what="frames after {2, 1}")


def test_ledblink_blinks_led_one_and_battlevel_prints_the_dsp_models_level(make_sandbox, make_net):
    net, sb = media_up(make_sandbox, make_net)

    def led2():
        r = regs(sb)
        return r[LED2_ON], r[LED2_PER]

    # One argument: the usage, the LED as it was.
    before = led2()
    r = sb.run([LEDBLINK, "500"])
    assert (r.returncode, r.stdout) == (0, f"Usage {LEDBLINK} on_time off_time\n")
    # 500 ms on in 10 ms units with the blink bit, a 1 s period in 100 ms units with its bit.
    r = sb.run([LEDBLINK, "500", "500"])
    assert (r.returncode, r.stdout) == (0, "Changing LED sequence to indicate the system start\n")
    wait_until(lambda: led2() == (0x80 | 50, 0x80 | 10), 10, "LED 2 blinking 500/500")
    assert before != (0x80 | 50, 0x80 | 10)
    # A non-numeric on time blinks with 0.
    sb.run([LEDBLINK, "soon", "300"], check=True)
    wait_until(lambda: led2() == (0x80, 0x80 | 3), 10, "LED 2 blinking 0/300")

    for level in (41234, 52000):
        sb.run([BOARDCTL, "dsp", "battery", str(level)], check=True)
        r = sb.run([BATTLEVEL, "ignored", "arguments"])
        assert r.returncode == 0
        wait_until(lambda: f"BAT={level}, offset={56300 - level}\n" in sb.console(), 15,
                   f"voxhub printing {level}")
