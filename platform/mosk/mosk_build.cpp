// The platform library's build identity, shown by tools that print versions.
extern "C" const char* mosk_buildName() { return "mosk-host"; }
