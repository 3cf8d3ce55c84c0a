"""Ring-list, kate, tone and dictionary files for provfetch's tests, and the fixed files they
must become, built apart from the handset's code with xml.etree.

  locale_files.py build DIR    writes NAME.xml and NAME.bin for every sample
  locale_files.py image KIND XML BIN    the fixed file of one XML file (KIND: ring, kate,
                                        tones, dictionary)
"""

import struct
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def text(el, name, size):
    """The element's text in a field of `size` bytes: cut to size - 1 bytes, never inside a
    UTF-8 character, NUL-padded."""
    child = el.find(name) if el is not None else None
    raw = (child.text or "").encode() if child is not None else b""
    cut = size - 1
    if len(raw) > cut:
        while cut > 0 and (raw[cut] & 0xC0) == 0x80:
            cut -= 1
        raw = raw[:cut]
    return raw.ljust(size, b"\0")


def number(el, name, fmt):
    child = el.find(name) if el is not None else None
    value = int((child.text or "0").strip() or "0") if child is not None else 0
    return struct.pack("<" + fmt, value)


def ring_image(root):
    out = b""
    for ring in root.findall("Ring")[:50]:
        out += text(ring, "DisplayName", 25) + text(ring, "FileName", 25) + b"\0\0"
    return out.ljust(2600, b"\0")


def kate_image(root):
    out = b""
    for sl in root.findall("selectList")[:5]:
        entry = text(sl, "t", 10) + b"\0\0"
        items = b""
        for item in sl.findall("list")[:12]:
            items += number(item, "i", "H") + text(item, "l", 41) + b"\0"
        out += entry + items.ljust(12 * 44, b"\0")
    return out.ljust(2700, b"\0")


def tones_image(root):
    out = b""
    for tone in root.findall("tone")[:5]:
        rec = text(tone, "t", 15) + b"\0"
        for f in ("d", "i4", "c4", "i3", "c3", "i2", "c2", "i1", "c1"):
            rec += number(tone, f, "H")
        rec += b"\0\0"
        parts = b""
        for part in tone.findall("part")[:8]:
            parts += text(part, "m", 4) + number(part, "t", "H") + b"\0\0"
        rec += parts.ljust(64, b"\0")
        rec += number(tone.find("repeat"), "c", "H") + b"\0\0"
        assert len(rec) == 104
        out += rec
    return out.ljust(520, b"\0")


def dictionary_image(root):
    out = b""
    for ph in root.findall("phrase")[:1500]:
        out += number(ph, "i", "I") + text(ph, "t", 66) + number(ph, "a", "B") + number(ph, "r", "B")
    return out.ljust(108000, b"\0")


IMAGES = {"ring": ring_image, "kate": kate_image, "tones": tones_image,
          "dictionary": dictionary_image}


def image(kind, xml_path):
    return IMAGES[kind](ET.parse(xml_path).getroot())


def samples():
    """{name: (kind, xml text)}"""
    rings = "".join(f"<Ring><DisplayName>Ring {i}</DisplayName><FileName>ring{i}.raw</FileName></Ring>"
                    for i in range(50))
    rings = rings.replace("Ring 7<", "A display name of thirty chars<")
    rings += "<Ring><DisplayName>The 51st</DisplayName><FileName>51.raw</FileName></Ring>"
    tones = ""
    for i, name in enumerate(["reorder", "busy", "odial"]):
        parts = "".join(f"<part><m>{'on' if k % 2 == 0 else 'off'}</m><t>{100 * (k + 1) + i}</t></part>"
                        for k in range(9 if i == 1 else 2))
        tones += (f"<tone><t>{name}</t><d>{0x22 + i}</d><i4>1</i4><c4>2</c4><i3>3</i3><c3>4</c3>"
                  f"<i2>{3000 + i}</i2><c2>480</c2><i1>{4000 + i}</i1><c1>620</c1>{parts}"
                  f"<repeat><c>{65535 if i == 0 else i}</c></repeat></tone>")
    kate = ""
    for s in range(6):
        items = "".join(f"<list><i>{s * 100 + k}</i><l>Item {k} of list {s} {'x' * (k * 3)}</l></list>"
                        for k in range(13 if s == 0 else s + 1))
        kate += f"<selectList><t>List {s} name</t>{items}</selectList>"
    phrases = "".join(f"<phrase><i>{1000 + i}</i><t>Phrase {i} {'é' * (i % 40)}</t>"
                      f"<a>{i % 256}</a><r>{(i * 7) % 256}</r></phrase>" for i in range(1501))
    return {
        "ring51": ("ring", f'<?xml version="1.0"?><VarloIPPhoneRingList>{rings}</VarloIPPhoneRingList>'),
        "ring2": ("ring", "<VarloIPPhoneRingList><Ring><DisplayName>Chirp</DisplayName>"
                          "<FileName>Chirp1.raw</FileName></Ring><Ring><FileName>Office.raw</FileName>"
                          "</Ring></VarloIPPhoneRingList>"),
        "tones3": ("tones", f'<?xml version="1.0" encoding="UTF-8"?><tones>{tones}</tones>'),
        "kate": ("kate", f"<selectLists>{kate}</selectLists>"),
        "dictionary": ("dictionary", f'<?xml version="1.0" encoding="UTF-8"?><phrases>{phrases}</phrases>'),
    }


def build(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name, (kind, xml) in samples().items():
        (folder / f"{name}.xml").write_text(xml, encoding="utf-8")
        (folder / f"{name}.bin").write_bytes(image(kind, folder / f"{name}.xml"))
        (folder / f"{name}.kind").write_text(kind)


def main(argv):
    if len(argv) == 3 and argv[1] == "build":
        build(argv[2])
    elif len(argv) == 5 and argv[1] == "image":
        Path(argv[4]).write_bytes(image(argv[2], argv[3]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
