"""Checksums of the handset's stored images, computed on the test's side."""


def crc32_bzip2(data):
    """CRC-32/BZIP2: polynomial 0x04C11DB7, not reflected, initial and final XOR 0xFFFFFFFF
    (check value 0xFC891918 for b"123456789")."""
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc ^ 0xFFFFFFFF
