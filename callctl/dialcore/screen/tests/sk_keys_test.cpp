// The soft-key card: the call server's keys from template, set and mask, the keys dialcore adds,
// the services target, and the dialling key cards; every keys card checked by xmllint.
#include "sk_screen_test_util.h"

#include "sk_recv.h"

#include "mosk_cfg.h"
#include "mosk_sig3.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstring>

namespace {

// The configuration record in this test's private IPC namespace, written directly.
struct ConfigRecord {
    int shmid = -1, semid = -1;
    PhoneConfig* rec = nullptr;
    bool create() {
        shmid = shmget(ftok("/tmp", 'y'), sizeof(PhoneConfig), IPC_CREAT | 0600);
        semid = semget(ftok("/tmp", 'x'), 16, IPC_CREAT | 0600);
        if (shmid < 0 || semid < 0) return false;
        for (int i = 0; i < 16; ++i) semctl(semid, i, SETVAL, 1);
        rec = static_cast<PhoneConfig*>(shmat(shmid, nullptr, 0));
        if (rec == reinterpret_cast<PhoneConfig*>(-1)) return false;
        memset(rec, 0, sizeof *rec);
        return true;
    }
    ~ConfigRecord() {
        if (rec && rec != reinterpret_cast<PhoneConfig*>(-1)) shmdt(rec);
        if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
        if (semid >= 0) semctl(semid, 0, IPC_RMID);
    }
};

class KeysCard : public ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        SIG3_setRegisterOk(1);
        setBasicView(1);
        memset(labels, 0, sizeof labels);
        for (int i = 0; i < 48; ++i) {
            gSk.softKeyLabels[i] = labels[i];
            gSk.softKeyEvents[i] = 0;
        }
        key(1, "Redial", 1);
        key(2, "NewCall", 2);
        key(3, "Hold", 3);
        key(4, "<<", 8);
        key(5, "Ans&w%r", 11);
        memset(&SK_RegState().softKeySets, 0, sizeof SK_RegState().softKeySets);
        snprintf(st->deviceName, sizeof st->deviceName, "SEP0011");
    }
    void TearDown() override {
        for (auto& l : gSk.softKeyLabels) l = nullptr;
        ScreenFixture::TearDown();
    }
    void key(uint32_t index, const char* label, uint32_t event) {
        snprintf(labels[index - 1], 16, "%s", label);
        gSk.softKeyEvents[index - 1] = event;
    }
    // Set 0 holds the template indexes given; the station's selection uses it with the mask.
    void stationSet(const std::vector<uint8_t>& indexes, uint16_t mask) {
        int k = 0;
        for (uint8_t i : indexes) SK_RegState().softKeySets.sets[0].templateIndex[k++] = i;
        SkCallLock g(SK_CallTableLock());
        st->calls.idleSoftKeySet = 0;
        st->calls.idleSoftKeyMask = mask;
        st->calls.idleSoftKeyEvents = 0;
    }
    std::string build(int slot, SkKeysKind want = SK_KEYS_DYNAMIC) {
        std::vector<char> out(SK_KEYS_CARD_MAX);
        EXPECT_EQ(SK_BuildSoftKeyCard(st, slot, out.data(), out.size()), want);
        std::string card(out.data());
        if (want == SK_KEYS_DYNAMIC) {
            const XmlVerdict v = validateCard(card);
            EXPECT_TRUE(v.ok) << v.log << card;
        }
        return card;
    }
    // The bindings of the call server's keys and of NULL, in order.
    static std::vector<std::string> serverKeys(const std::string& card) {
        std::vector<std::string> out;
        for (size_t at = card.find("<item id=\""); at != std::string::npos; at = card.find("<item id=\"", at + 1)) {
            const std::string item = card.substr(at, card.find('>', at) - at);
            if (item.find("CMSK_") != std::string::npos || item.find("\"NULL\"") != std::string::npos ||
                item.find("KEY_DELETE") != std::string::npos)
                out.push_back(item.substr(10, item.find('"', 10) - 10));
        }
        return out;
    }
    char labels[48][16];
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Which key positions are written, by mask and validity; an event 8 key is backspace whatever
// its label.
TEST_F(KeysCard, KeyPositionsByMaskAndValidity) {
    struct Case {
        std::vector<uint8_t> indexes;
        uint16_t mask;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3}, 0x0000, {}},
        {{1, 2, 3}, 0x0005, {"Redial", "Hold"}},
        {{9, 2, 3}, 0x0005, {"NULL", "NULL", "Hold"}},   // key 0 has an empty label
        {{49, 0, 1}, 0x0007, {"NULL", "NULL", "Redial"}},   // template indexes 49 and 0 are invalid
        {{3, 4, 1}, 0x0007, {"Hold", "BKSP", "Redial"}},
    };
    for (const Case& c : cases) {
        stationSet({0, 0, 0}, 0);
        stationSet(c.indexes, c.mask);
        const std::string card = build(-1);
        EXPECT_EQ(serverKeys(card), c.keys) << card;
    }
    stationSet({4}, 1);
    EXPECT_TRUE(contains(build(-1), "<item id=\"BKSP\" onpick=\"event=KEY_DELETE\">__&lt;&lt;;</item>"));
}

// A call's key is bound to its slot ("CMSK_Hold 3"), the station's to line 24; a label's "&" and
// "%" cannot add an event parameter.
TEST_F(KeysCard, CallKeysNameTheirSlot) {
    stationSet({3, 5}, 0x3);
    putCall(3, 0x33, 1, SK_CS_CONNECTED);
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.slot[3].softKeySet = 0;
        st->calls.slot[3].softKeyMask = 0x3;
    }
    std::string card = build(3);
    EXPECT_TRUE(contains(card, "<item id=\"Hold\" onpick=\"event=CMSK_Hold 3\">__Hold;</item>")) << card;
    EXPECT_TRUE(contains(card, "<item id=\"Ans&amp;w%r\" onpick=\"event=CMSK_Ans%26w%25r 3\">__Ans&amp;w%r;</item>")) << card;
    EXPECT_TRUE(contains(card, "KEY_ACCEPT&amp;amp;reason=offhook")) << card;
    card = build(-1);
    EXPECT_TRUE(contains(card, "onpick=\"event=CMSK_Hold24\"")) << card;
}

// The services target keeps the URL after "://", its "&" as entities, and adds the name and
// locale after a "?" or, when the URL has one, a ";".
TEST_F(KeysCard, ServicesTargetWithAndWithoutQuery) {
    setBasicView(0);
    stationSet({1}, 1);
    ConfigRecord cfg;
    ASSERT_TRUE(cfg.create());
    snprintf(cfg.rec->ui.userLocaleName, sizeof cfg.rec->ui.userLocaleName, "English_United_States");
    struct Case { const char* url; const char* target; };
    const Case cases[] = {
        {"http://a/b?x=1&y=2", "target=cmxml://a/b?x=1&amp;y=2;name=SEP0011;locale=English_United_States&amp;amp;title=__SERVICES;"},
        {"http://a/b", "target=cmxml://a/b?name=SEP0011;locale=English_United_States&amp;amp;title=__SERVICES;"},
        {"", "target=cmxml://&amp;amp;title=__SERVICES;"},
    };
    for (const Case& c : cases) {
        snprintf(cfg.rec->url.serUrl, sizeof cfg.rec->url.serUrl, "%s", c.url);
        const std::string card = build(-1);
        EXPECT_TRUE(contains(card, c.target)) << card;
        EXPECT_TRUE(contains(card, "<item id=\"KEY_ONHOOK\" onpick=\"event=KEY_ONHOOK\" flags=\"S\"/>")) << card;
    }
}

// The message keys: MSGS first without a call, last with one, PER before the first key of a
// connected call and after the keys of a held one.
TEST_F(KeysCard, MessageKeysAroundTheServerKeys) {
    stationSet({1, 2}, 0x3);
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.idleSoftKeyEvents = 0x6;
    }
    std::string card = build(-1);
    EXPECT_LT(card.find("\"MSGS\""), card.find("CMSK_Redial")) << card;
    for (uint32_t state : {SK_CS_CONNECTED, SK_CS_HOLD}) {
        putCall(0, 0x10, 1, state);
        {
            SkCallLock g(SK_CallTableLock());
            st->calls.slot[0].softKeySet = 0;
            st->calls.slot[0].softKeyMask = 0x3;
            st->calls.slot[0].softKeyEvents = 0x6;
        }
        card = build(0);
        const size_t per = card.find("\"PER\""), msgs = card.find("\"MSGS\""), first = card.find("CMSK_Redial");
        ASSERT_NE(per, std::string::npos) << card;
        EXPECT_GT(msgs, first) << card;
        if (state == SK_CS_CONNECTED)
            EXPECT_LT(per, first) << card;
        else
            EXPECT_GT(per, msgs) << card;
    }
}

// The dialling key cards: dial modes 2 and 3 name the dialling keys; mode 1 names the empty keys
// or, with digits, the new keys without any hdel suffix.
TEST_F(KeysCard, DiallingKeyCards) {
    stationSet({1}, 1);
    auto mode = [&](uint32_t m, const char* digits) {
        SkCallLock g(SK_CallTableLock());
        st->calls.dialMode = m;
        snprintf(st->calls.dialled, sizeof st->calls.dialled, "%s", digits);
    };
    mode(2, "");
    EXPECT_EQ(build(-1, SK_KEYS_CARD_TEXT), "card=dialingkeys");
    mode(1, "");
    EXPECT_EQ(build(-1, SK_KEYS_CARD_TEXT), "card=emptyonkeys");
    mode(1, "55");
    EXPECT_EQ(build(-1, SK_KEYS_CARD_TEXT), "card=newonkeys&amp;abbrid=ABDIAL&amp;abbrevent=ABBRDIAL&amp;abbrdial=AbbrDial");
    SK_Screen().predialDisplay = 1;
    mode(1, "");
    EXPECT_EQ(build(-1, SK_KEYS_CARD_TEXT),
              "card=newonkeys&amp;abbrid=ABDIAL&amp;abbrevent=ABBRDIAL&amp;abbrdial=AbbrDial&amp;hdel=1&amp;hs=1&amp;habbr=1");
    SK_Screen().predialDisplay = 0;
    mode(4, "");
    build(-1, SK_KEYS_NONE);
}

// Sixteen keys with the longest labels to escape still give a card within 3,072 bytes that closes
// with the digit block.
TEST_F(KeysCard, TheFullestKeysCardFits) {
    for (uint32_t i = 1; i <= 16; ++i) key(i, "&&&&&&&&&&&&&&&", 20 + i);
    stationSet({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0xFFFF);
    const std::string card = build(-1);
    EXPECT_LT(card.size(), static_cast<size_t>(SK_KEYS_CARD_MAX));
    EXPECT_TRUE(card.ends_with("</keybindings>\n</card>\n"));
}

}  // namespace
