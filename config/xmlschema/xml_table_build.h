// Helpers that build table entries from the record structures, so that a
// field's name, offset and width cannot drift apart from the element.
#pragma once

#include <cstddef>
#include <utility>

#include "xml_schema.h"

#define XML_SIZEOF(S, member) static_cast<uint32_t>(sizeof(std::declval<S&>().member))

// An element named after its field (or given its name), holding a value.
#define XML_AT(tag, S, member, ty, grp)                                             \
    XmlElement {                                                                    \
        .name = tag, .offset = static_cast<uint32_t>(offsetof(S, member)),          \
        .size = XML_SIZEOF(S, member), .type = ty, .group = grp                     \
    }
#define XML_VAL(S, f, ty, grp) XML_AT(#f, S, f, ty, grp)
#define XML_TXT(S, f, grp) XML_VAL(S, f, XML_TYPE_TEXT, grp)

// A container element whose area is the field.
#define XML_BOX(S, f, kids)                                                         \
    XmlElement {                                                                    \
        .name = #f, .offset = static_cast<uint32_t>(offsetof(S, f)),                \
        .size = XML_SIZEOF(S, f), .type = XML_TYPE_CONTAINER, .children = kids      \
    }

// A repeated container: the field is an array, one entry per occurrence.
#define XML_REPEAT(S, f, kids)                                                      \
    XmlElement {                                                                    \
        .name = #f, .offset = static_cast<uint32_t>(offsetof(S, f)),                \
        .size = XML_SIZEOF(S, f[0]), .type = XML_TYPE_CONTAINER,                    \
        .count = static_cast<uint16_t>(sizeof(std::declval<S&>().f) /               \
                                       sizeof(std::declval<S&>().f[0])),            \
        .stride = XML_SIZEOF(S, f[0]), .children = kids                             \
    }

#define XML_ATTR(S, f, ty)                                                          \
    XmlAttribute {                                                                  \
        .name = #f, .offset = static_cast<uint32_t>(offsetof(S, f)),                \
        .size = XML_SIZEOF(S, f), .type = ty                                        \
    }
