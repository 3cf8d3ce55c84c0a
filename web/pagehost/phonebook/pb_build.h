// Item lists built once before the engine starts; read-only afterwards.
#pragma once

#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "httpkit.h"

struct PbBuilder {
    std::vector<RpItem> items;
    void html(std::string text);
    void text(RpTextGet get, bool markup);
    void item(RpItemKind kind, const void* data) { items.push_back({kind, data}); }
    // Controls on one line, a space between each.
    void spaced(std::initializer_list<RpItem> controls);
    void repeat(RpRepeatRange range, const RpItem* rows);
    const RpItem* done();
};
