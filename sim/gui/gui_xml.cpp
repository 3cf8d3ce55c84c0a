/*
 * Reads attributes and text from card XML by plain string search, without building a tree.
 * guiXml_attribute returns a value still escaped, and callers pass it through guiXml_decode when
 * they need the text. Neither function keeps state between calls.
 */
#include "gui_xml.h"

#include <cstdlib>

// The caller must rule out surrogates and values above 0x10FFFF, as guiXml_decode does. For
// example, 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
static void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// XML's entities, &nbsp; (a blank on this screen) and character references; anything else
// stays as written.
std::string guiXml_decode(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        const size_t semi = in[i] == '&' ? in.find(';', i) : std::string::npos;
        // The name between "&" and ";" may have at most 9 characters, enough for "#x10FFFF" with
        // its 8.
        if (semi == std::string::npos || semi - i > 10) {
            out += in[i];
            continue;
        }
        const std::string e = in.substr(i + 1, semi - i - 1);
        if (e == "amp") out += '&';
        else if (e == "lt") out += '<';
        else if (e == "gt") out += '>';
        else if (e == "quot") out += '"';
        else if (e == "apos") out += '\'';
        else if (e == "nbsp") out += ' ';
        else if (e.size() > 1 && e[0] == '#') {
            const bool hex = e[1] == 'x' || e[1] == 'X';
            const char* digits = e.c_str() + (hex ? 2 : 1);
            char* end = nullptr;
            const unsigned long cp = strtoul(digits, &end, hex ? 16 : 10);
            // Rejects a reference without digits, with trailing characters, or with a value that
            // is no valid character. Zero is refused too, since it would end the text for code
            // that reads C strings.
            if (!*digits || *end || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                out += in.substr(i, semi - i + 1);
            } else {
                appendUtf8(out, cp);
            }
        } else {
            out += in.substr(i, semi - i + 1);
        }
        // Resuming after the semicolon means the output is not decoded again: "&amp;lt;" gives
        // "&lt;".
        i = semi;
    }
    return out;
}

// The raw value of an attribute of one start tag ("name=" with either quote), or false.
bool guiXml_attribute(const std::string& tag, const char* name, std::string* value) {
    const std::string key = std::string(name) + "=";
    for (size_t at = tag.find(key); at != std::string::npos; at = tag.find(key, at + 1)) {
        const char before = at ? tag[at - 1] : '<';
        const size_t q = at + key.size();
        // The blank before the name stops "id=" from matching the end of a longer attribute name
        // such as "itemid=".
        if ((before != ' ' && before != '\t' && before != '\n') || q >= tag.size() ||
            (tag[q] != '"' && tag[q] != '\''))
            continue;
        // The value ends at the same kind of quote that opened it, so the other kind may occur
        // inside.
        const size_t end = tag.find(tag[q], q + 1);
        if (end == std::string::npos)
            return false;
        *value = tag.substr(q + 1, end - q - 1);
        return true;
    }
    return false;
}
