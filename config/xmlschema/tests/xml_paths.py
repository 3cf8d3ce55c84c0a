#!/usr/bin/python3
"""Lists every element and attribute of an XML file with its text, for the
cross-check of the parse driver. One line each, in document order:

    path <TAB> text as hexadecimal UTF-8

A path is the root's tag, then one segment per element below it,
"tag#n#m": n counts the earlier siblings of the same tag, m those whose tag
has the same stem (the tag without its trailing digits). An attribute adds
"/@name". Element text is the text before the first child element.
"""
import re
import sys
import xml.etree.ElementTree as ET


def emit(el, path, out):
    out.append(f"{path}\t{(el.text or '').encode('utf-8').hex()}")
    for name, value in el.attrib.items():
        out.append(f"{path}/@{name}\t{value.encode('utf-8').hex()}")
    same, stem = {}, {}
    for child in el:
        s = re.sub(r"\d+$", "", child.tag)
        n, m = same.get(child.tag, 0), stem.get(s, 0)
        same[child.tag], stem[s] = n + 1, m + 1
        emit(child, f"{path}/{child.tag}#{n}#{m}", out)


def main():
    root = ET.parse(sys.argv[1]).getroot()
    out = []
    emit(root, root.tag, out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
