// XmlCfgWrapper: magic, CRC-32/BZIP2 and length in front of the XML text.
#include <syslog.h>

#include <cstring>

#include "cfg_crc32.h"
#include "xml_cfg_internal.h"

// Appends header and text to out without clearing it first; if the second append fails, the header
// stays behind. The limit is checked before the length is narrowed to 32 bits.
int wrapXmlData(const uint8_t* text, size_t len, XmlCfgBuffer& out) {
    if (len > kXmlCfgMaxText || (!text && len)) {
        syslog(LOG_ERR, "Data length is too long: %zu", len);
        return -1;
    }
    // The checksum covers the text alone, not the magic or the length.
    XmlCfgWrapperHeader h{kXmlCfgMagic, computeCrc32(text, len), static_cast<uint32_t>(len)};
    return xmlCfgAppend(out, &h, sizeof h) && xmlCfgAppend(out, text, len) ? 0 : -1;
}

namespace {

int unwrap(const char* name, const uint8_t* w, size_t len, const uint8_t** text, size_t* textLen) {
    uint32_t magic, crc, length;
    if (len < 4) {
        syslog(LOG_ERR, "Unable to read xml magic: %s holds %zu bytes", name, len);
        return -1;
    }
    // memcpy because w need not be aligned; the fields are read in host byte order, as wrapXmlData
    // wrote them.
    std::memcpy(&magic, w, 4);
    if (magic != kXmlCfgMagic) {
        syslog(LOG_ERR, "Configuration xml magic incorrect: %x\n", magic);
        return -1;
    }
    if (len < 8) {
        syslog(LOG_ERR, "Unable to read xml CRC: %s holds %zu bytes", name, len);
        return -1;
    }
    std::memcpy(&crc, w + 4, 4);
    if (len < 12) {
        syslog(LOG_ERR, "Unable to read xml data length: %s holds %zu bytes", name, len);
        return -1;
    }
    std::memcpy(&length, w + 8, 4);
    if (length > kXmlCfgMaxText) {
        syslog(LOG_ERR, "Data length is too long: %u", length);
        return -1;
    }
    // len is at least 12 here, so the subtraction cannot wrap. With len 112, a length of 100
    // passes and 101 is refused; surplus bytes are ignored.
    if (len - 12 < length) {
        syslog(LOG_ERR, "Import XML file %s holds %zu of its %u bytes of text\n", name, len - 12,
               length);
        return -1;
    }
    if (computeCrc32(w + 12, length) != crc) {
        syslog(LOG_ERR, " CRC32 failed for %s\n", name);
        return -1;
    }
    *text = w + 12;
    *textLen = length;
    return 0;
}

}  // namespace

// On success text points into wrapped, which must outlive it. On failure neither output is set.
int unwrapXmlData(const char* name, const uint8_t* wrapped, size_t len, const uint8_t** text,
                  size_t* textLen) {
    if (!wrapped || unwrap(name, wrapped, len, text, textLen) != 0) {
        syslog(LOG_ERR, "Import XML checksum failed:%s\n", name);
        return -1;
    }
    return 0;
}
