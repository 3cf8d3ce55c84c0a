// Shared fixture of the call-screen tests: a station (dialcore's fixture), the GUI's queue, the
// card buffers, and the check of a card against tests/fixtures/cardxml.dtd with xmllint.
#pragma once

#include "dialcore_test_util.h"
#include "sk_screen.h"

#include "mosk_gui.h"
#include "mosk_status.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using Posts = std::vector<std::pair<uint32_t, std::string>>;

// Gives each test a station with the screen installed, a GUI queue to read back and card buffers
// that gSk points at. SetUp runs the base fixture first and TearDown undoes it in reverse,
// clearing the gSk pointers because the buffers belong to the fixture. Tests drive the screen,
// then collect what it queued through posted and search it with has, or pass a finished card to
// validateCard.
class ScreenFixture : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        SK_InstallScreen();
        gui = guiQueueCreate(GUI_QUEUE_XMLMSG);
        ASSERT_GE(gui, 0);
        const uint8_t one = 1;
        setGGuiVarVal(1, GVAR_GUI_BASIC_ACTIVE0, &one);
        SK_Screen().screenMode = SK_SCREEN_NORMAL;
        SK_Screen().userUnregistered = 0;
        gSk.callCard = callCard;
        gSk.softKeyCard = keysCard;
    }
    void TearDown() override {
        gSk.callCard = gSk.softKeyCard = nullptr;
        guiQueueDestroy(gui);
        DialcoreTest::TearDown();
    }
    // Reading empties the queue, so a second call returns just what was queued since the first.
    Posts posted() {
        Posts out;
        auto m = std::make_unique<GuiQueueMessage>();
        while (guiQueueRead(gui, m.get(), 0) == GUI_OK) out.emplace_back(m->kind, std::string(m->text, m->length));
        return out;
    }
    static bool has(const Posts& p, uint32_t kind, const std::string& text = "") {
        for (auto& [k, t] : p)
            if (k == kind && (text.empty() || t == text)) return true;
        return false;
    }
    int gui = -1;
    char callCard[SK_CALL_CARD_MAX];
    char keysCard[SK_KEYS_CARD_MAX];
};


// xmllint's verdict on a card: ok and its messages.
struct XmlVerdict {
    bool ok;
    std::string log;
};
inline XmlVerdict validateCard(const std::string& card) {
    const char* path = "/var/tmp/card-check.xml";
    {
        // The inner scope closes and flushes the stream before xmllint opens the path.
        std::ofstream f(path, std::ios::binary);
        f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE card SYSTEM \"" CARDXML_DTD "\">\n" << card;
    }
    XmlVerdict v{false, ""};
    FILE* p = popen("xmllint --noout --valid /var/tmp/card-check.xml 2>&1", "r");
    if (!p) return v;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) v.log += buf;
    // Only a zero exit status counts as valid; a failed popen leaves ok false.
    v.ok = pclose(p) == 0;
    return v;
}
