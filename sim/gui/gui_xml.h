// What the stand-in GUI reads of the cards' XML.
#pragma once

#include <string>

// XML's entities, &nbsp; (a blank) and character references (written as UTF-8); anything else
// stays as written.
std::string guiXml_decode(const std::string& in);

// The raw value of an attribute of one start tag ("name=" with either quote), or false.
bool guiXml_attribute(const std::string& tag, const char* name, std::string* value);
