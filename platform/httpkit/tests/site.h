// A small site for the engine's tests: pages, forms with every item kind,
// an upload form, a protected file tree and a held reply. What the site's
// functions see is written to rec().
#pragma once

#include "httpkit.h"

#include <map>
#include <string>
#include <vector>

namespace site {

struct Rec {
    std::vector<std::string> log;   // setters, prepares and processes, in order
    std::string name = "plain";     // the text field's value
    std::string rows[3] = {"r0", "r1", "r2"};
    uint32_t addr = 0x0100000a;
    uint32_t count = 7;
    uint32_t mode = 1;
    int on = 1;
    std::string markup;             // what the markup getter inserts
    int held = -1;                  // the connection of the last held reply
    bool holdNext = false;
};

Rec& rec();
void resetRec();

const RpObject* objects();
size_t objectCount();

// Parsed responses of one session's bytes.
struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;   // names in lower case
    std::string body;
};
std::vector<Response> parseResponses(const std::string& bytes);
// The form token of a rendered page, "" when none.
std::string tokenOf(const std::string& html);

std::string basic(const std::string& user, const std::string& password);

} // namespace site
