// GUI queues, prompts, the call-state bridge and variable stores, the LED
// call and the audio client, in a private /var/tmp and IPC namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "mosk_audio.h"
#include "mosk_gui.h"
#include "mosk_led.h"
#include "mosk_sig3.h"
#include "mosk_status.h"
#include "mosk_testns.h"

namespace {

// Shared by the tests below that need queues, sockets or stored state. The private folders are set
// up once for the whole suite, and a failure there can only be kept in a flag at that point. SetUp
// then asserts the flag before every test, so no test body runs against the real /var/tmp.
class MoskGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gFolders = moskTest_privateVolatileFolders(); }
    void SetUp() override { ASSERT_TRUE(gFolders) << "no private /var/tmp"; }
    static bool gFolders;
};
bool MoskGui::gFolders = false;

// Takes the next message off the queue, or gives null for any result but GUI_OK. The tests also
// use a null result as proof that nothing was queued, so the read must return at once on an empty
// queue. The message lives on the heap because it has room for a text of GUI_TEXT_MAX characters.
std::unique_ptr<GuiQueueMessage> readOne(int id) {
    auto m = std::make_unique<GuiQueueMessage>();
    if (guiQueueRead(id, m.get(), 0) != GUI_OK)
        return nullptr;
    return m;
}

TEST_F(MoskGui, SendWithoutQueueFails) {
    // A file left at this path could be taken for a queue, so it goes first. The two results stay
    // distinct: a name without a queue gives GUI_ERR_NOQUEUE, a null name GUI_ERR_INVALID.
    unlink("/var/tmp/NOQ");
    EXPECT_EQ(SendMsgToGuiNamedQ("/var/tmp/NOQ", GUIQ_APP_STARTED, nullptr), GUI_ERR_NOQUEUE);
    EXPECT_EQ(SendMsgToGuiNamedQ(nullptr, GUIQ_APP_STARTED, nullptr), GUI_ERR_INVALID);
}

TEST_F(MoskGui, TextsUpTo16KArriveIntactAndLongerAreRefused) {
    int id = guiQueueCreate(GUI_QUEUE_XMLMSG);
    ASSERT_GE(id, 0);
    // The text has exactly the longest length allowed. It repeats the alphabet, so index 5 holds
    // 'f', index 26 is 'a' again, and a shifted or cut text would not compare equal.
    std::string card(GUI_TEXT_MAX, 'x');
    for (size_t i = 0; i < card.size(); ++i)
        card[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(postDynamicCard(card.c_str(), GUIQ_DYNAMIC_CARD), GUI_OK);
    card[5] = 'Z';  // the library copied it: the change must not show
    auto m = readOne(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, GUIQ_DYNAMIC_CARD);
    EXPECT_EQ(m->length, static_cast<uint32_t>(GUI_TEXT_MAX));
    EXPECT_EQ(m->text[5], 'f');
    // The comparison starts after index 5, which was changed in the local string once the message
    // had been sent and is checked by itself above.
    EXPECT_EQ(std::string(m->text, m->length).substr(6), card.substr(6));

    // One character over the limit must be refused as a whole. The empty queue afterwards shows
    // that no shortened text was sent instead.
    std::string tooLong(GUI_TEXT_MAX + 1, 'y');
    EXPECT_EQ(postDynamicCard(tooLong.c_str(), GUIQ_DYNAMIC_CARD), GUI_ERR_INVALID);
    EXPECT_FALSE(readOne(id));
    // Other tests create a queue under this same name, so it is removed here to keep leftover
    // messages from reaching them.
    guiQueueDestroy(id);
}

// A null text arrives with hasText 0, an empty string with hasText 1 and length 0. A reader has to
// look at hasText, because the length alone cannot tell the two apart.
TEST_F(MoskGui, NoTextAndEmptyTextDiffer) {
    int id = guiQueueCreate(GUI_QUEUE_POSTMSG);
    ASSERT_GE(id, 0);
    ASSERT_EQ(SendMsgToGuiNamedQ(GUI_QUEUE_POSTMSG, GUIQ_REGISTERED, nullptr), GUI_OK);
    ASSERT_EQ(SendMsgToGuiNamedQ(GUI_QUEUE_POSTMSG, GUIQ_CARD, ""), GUI_OK);
    auto a = readOne(id);
    auto b = readOne(id);
    // Both pointers are asserted before use, since readOne gives null when a message is missing.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->kind, GUIQ_REGISTERED);
    EXPECT_EQ(a->hasText, 0u);
    EXPECT_EQ(b->hasText, 1u);
    EXPECT_EQ(b->length, 0u);
    guiQueueDestroy(id);
}

TEST_F(MoskGui, PromptsAndStatusMessages) {
    int id = guiQueueCreate(GUI_QUEUE_XMLMSG);
    ASSERT_GE(id, 0);
    ASSERT_EQ(SendStatusPromptMsgToGui(1, 0, 0, 0, 5, "Registering"), GUI_OK);
    ASSERT_EQ(SendStatusPromptIdToGui(6, 0x50001, 1, 11, 0, 520), GUI_OK);
    ASSERT_EQ(SendStatusPromptIdToGui2(1, 0, 0, 0, 5, 7999, 42), GUI_OK);
    ASSERT_EQ(GUI_AddStatusMessage(422, "cm.example"), GUI_OK);
    // The expected texts are in sending order, because the queue hands messages out first in,
    // first out. Fields are joined by '&' and numbers are written in decimal, so the flags 0x50001
    // come out as 5 * 65536 + 1 = 327681. A prompt given by number carries phrase= in place of
    // text=, and the second form of the call adds value= at the end.
    struct {
        uint32_t kind;
        const char* text;
    } want[] = {
        {GUIQ_STATUS_PROMPT, "area=1&flags=0&priority=0&wait=0&style=5&text=Registering"},
        {GUIQ_STATUS_PROMPT, "area=6&flags=327681&priority=1&wait=11&style=0&phrase=520"},
        {GUIQ_STATUS_PROMPT, "area=1&flags=0&priority=0&wait=0&style=5&phrase=7999&value=42"},
        {GUIQ_STATUS_MESSAGE, "phrase=422&text=cm.example"},
    };
    for (auto& w : want) {
        auto m = readOne(id);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind, w.kind);
        EXPECT_STREQ(m->text, w.text);
    }
    guiQueueDestroy(id);
}

// A message box carries its title and text split by one newline; a title that would move
// the split, a missing part or an oversized message is refused and queues nothing.
TEST_F(MoskGui, DisplayMessageJoinsTitleAndTextAndRefusesWhatWouldMisSplit) {
    int id = guiQueueCreate(GUI_QUEUE_XMLMSG);
    ASSERT_GE(id, 0);
    // The text has a newline of its own. Only the first newline in the message separates the
    // parts, so everything after it, further newlines included, belongs to the text.
    ASSERT_EQ(GUI_DisplayMessage("Avalanche Message", "line 1\nline 2"), GUI_OK);
    // Two empty parts are allowed, unlike null ones, and leave just the separator in the message.
    ASSERT_EQ(GUI_DisplayMessage("", ""), GUI_OK);
    auto m = readOne(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, GUIQ_DISPLAY_MESSAGE);
    EXPECT_STREQ(m->text, "Avalanche Message\nline 1\nline 2");
    m = readOne(id);
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->text, "\n");

    // With the title "t" and the newline, this text makes GUI_TEXT_MAX + 2 characters and is too
    // long. The next one, two shorter, makes 1 + 1 + GUI_TEXT_MAX - 2 and fills the limit exactly.
    const std::string big(GUI_TEXT_MAX, 'b');
    const std::string fits(GUI_TEXT_MAX - 2, 'f');
    // A newline in the title would move the split, so that "lines" would be read as the start of
    // the text. The other rows are a null title, a null text and a message over the limit.
    struct {
        const char* title;
        const char* text;
    } refused[] = {{"two\nlines", "x"}, {nullptr, "x"}, {"t", nullptr}, {"t", big.c_str()}};
    for (auto& r : refused)
        EXPECT_EQ(GUI_DisplayMessage(r.title, r.text), GUI_ERR_INVALID);
    EXPECT_FALSE(readOne(id)) << "a refused message queued nothing";
    ASSERT_EQ(GUI_DisplayMessage("t", fits.c_str()), GUI_OK) << "title, newline and text fill the limit";
    m = readOne(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->length, static_cast<uint32_t>(GUI_TEXT_MAX));
    guiQueueDestroy(id);
}

// The screen requests go out as the library's own kinds without a text; the missed-call notice
// counts in the singular and plural.
TEST_F(MoskGui, ScreenRequestsAndMissedCallNotice) {
    int id = guiQueueCreate(GUI_QUEUE_XMLMSG);
    ASSERT_GE(id, 0);
    ASSERT_EQ(doIdle(), GUI_OK);
    ASSERT_EQ(doInitCard(), GUI_OK);
    ASSERT_EQ(doOnDial(), GUI_OK);
    ASSERT_EQ(doSoftKeySelect(), GUI_OK);
    // The kinds are listed in the order of the four calls above, which is also the order in which
    // the queue returns them.
    for (uint32_t kind : {GUIQ_DO_IDLE, GUIQ_DO_INIT_CARD, GUIQ_DO_ON_DIAL, GUIQ_DO_SOFTKEY_SELECT}) {
        auto m = readOne(id);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind, kind);
        EXPECT_EQ(m->hasText, 0u);
    }
    // The missed-call text below is written straight into the caller's buffer and needs no queue.
    guiQueueDestroy(id);
    char text[96];
    ASSERT_EQ(GUI_getMissedCallDisplay(text, sizeof text, 1), 0);
    EXPECT_STREQ(text, "1 Missed Call");
    ASSERT_EQ(GUI_getMissedCallDisplay(text, sizeof text, 12), 0);
    EXPECT_STREQ(text, "12 Missed Calls");
}

TEST_F(MoskGui, AudioClientFailsWithoutQueueAndPostsWithOne) {
    // Without the event file the client has no queue to find, so the call must report -1.
    unlink(AUD_EVENT_QUEUE);
    EXPECT_EQ(AUD_MT_Stop(), -1);
    // The media server's side: the file and its queue.
    ASSERT_TRUE(moskTest_createFile(AUD_EVENT_QUEUE));
    // ftok derives the key from an existing file, so the file has to be created first. Path and
    // project number 0 must match what the client uses, or its events would go to another queue
    // and the reads below would find nothing.
    int q = msgget(ftok(AUD_EVENT_QUEUE, 0), IPC_CREAT | 0666);
    ASSERT_GE(q, 0);
    // The client id set here travels as the message type, which is checked for every event below.
    AUD_setClientId(AUD_CLIENT_SCCP);
    // Lambdas without captures convert to plain function pointers, so calls with different
    // arguments fit one table. The column w0 is the first argument word expected in the event, 0
    // for calls that take none.
    struct {
        int (*call)();
        uint32_t code;
        uint32_t w0;
    } cases[] = {
        {[] { return AUD_MT_SetLocalIPAddr(0x0100007f); }, AUD_EV_SET_LOCAL_IP, 0x0100007f},
        {[] { return AUD_MT_Stop(); }, AUD_EV_MT_STOP, 0},
        {[] { return AUD_MT_StopTone(); }, AUD_EV_TONE_OFF, 0},
        {[] { return AUD_Ring_Stop(); }, AUD_EV_RING_STOP, 0},
        {[] { return AUD_MT_SetState(1); }, AUD_EV_SET_STATE, 1},
        {[] { return AUD_MT_Init(); }, AUD_EV_MT_START, 0},
        {[] { return AUD_MT_Mute(1); }, AUD_EV_MUTE, 1},
    };
    for (auto& c : cases) {
        ASSERT_EQ(c.call(), 0);
        // msgrcv needs a long for the type in front of the body, and the size passed to it counts
        // the body alone. That is why sizeof got.ev is used and not sizeof got.
        struct {
            long mtype;
            AudioEvent ev;
        } got{};
        // Type 0 takes the oldest message whatever its type. Reading after each call keeps the
        // event matched to its row.
        ASSERT_GT(msgrcv(q, &got, sizeof got.ev, 0, IPC_NOWAIT), 0);
        EXPECT_EQ(got.mtype, AUD_CLIENT_SCCP);
        EXPECT_EQ(got.ev.code, c.code);
        EXPECT_EQ(got.ev.arg.w[0], c.w0);
    }
    // A System V queue outlives the descriptors and the process that made it, so it has to be
    // removed explicitly.
    msgctl(q, IPC_RMID, nullptr);
}

// A text event carries exactly the text and a terminator; a text with no room for one is refused.
TEST_F(MoskGui, TextEventArrivesTerminated) {
    unlink(AUD_EVENT_QUEUE);
    EXPECT_EQ(sendAudioEventMsgQueue(115, 4, "/tmp"), -1);
    ASSERT_TRUE(moskTest_createFile(AUD_EVENT_QUEUE));
    int q = msgget(ftok(AUD_EVENT_QUEUE, 0), IPC_CREAT | 0666);
    ASSERT_GE(q, 0);
    // A longer text is given, but only its first 12 bytes are the body.
    const char path[] = "/var/log/srtp_test_inputXXXX";
    // The text handed over is longer than the given length of 12, so the receiver must see
    // "/var/log/srt" and not the rest of the path.
    ASSERT_EQ(sendAudioEventMsgQueue(115, 12, path), 0);
    struct {
        long mtype;
        AudioEvent ev;
    } got{};
    // The terminator is among the bytes received, not only in the
    // receiver's own zeroed room.
    std::memset(&got.ev, 'x', sizeof got.ev);
    const ssize_t n = msgrcv(q, &got, sizeof got.ev, 0, IPC_NOWAIT);
    // The 17 bytes are 4 for the code, 12 for the text and 1 for the terminator.
    ASSERT_GE(n, static_cast<ssize_t>(4 + 13));
    EXPECT_EQ(got.ev.code, 115u);
    EXPECT_STREQ(got.ev.arg.text, "/var/log/srt");
    // The longest text that still leaves room for its terminator. The received size is then the 4
    // bytes of the code plus the whole argument area.
    std::string full(AUD_EVENT_ARG_BYTES - 1, 'a');
    ASSERT_EQ(sendAudioEventMsgQueue(115, full.size(), full.c_str()), 0);
    std::memset(&got.ev, 'x', sizeof got.ev);
    EXPECT_EQ(msgrcv(q, &got, sizeof got.ev, 0, IPC_NOWAIT),
              static_cast<ssize_t>(4 + AUD_EVENT_ARG_BYTES));
    // strnlen stays within the argument area even if the terminator were missing, where strlen
    // would run on past it.
    EXPECT_EQ(strnlen(got.ev.arg.text, AUD_EVENT_ARG_BYTES), full.size());
    // One character more takes the terminator's place. The send must fail, and the empty queue
    // shows that nothing went out.
    std::string over(AUD_EVENT_ARG_BYTES, 'a');
    EXPECT_EQ(sendAudioEventMsgQueue(115, over.size(), over.c_str()), -1);
    EXPECT_LT(msgrcv(q, &got, sizeof got.ev, 0, IPC_NOWAIT), 0);
    msgctl(q, IPC_RMID, nullptr);
}

TEST_F(MoskGui, CallSecurityModeIsAStatusWord) {
    ASSERT_TRUE(setCurrentCallSecurityMode(2));
    EXPECT_EQ(getCurrentCallSecurityMode(), 2u);
    StatusInfo s{};
    ASSERT_TRUE(getStatusInfo(&s));
    uint32_t word = 0;
    // The word is read at byte 256 of the record, so a change to the layout of StatusInfo fails
    // here even if the setter and getter still agree with each other. memcpy avoids reading the
    // bytes through a pointer of the wrong type.
    memcpy(&word, reinterpret_cast<const char*>(&s) + 256, 4);
    EXPECT_EQ(word, 2u);
    // Going back to 0 must work too, and the shared record does not keep the 2 for later tests.
    ASSERT_TRUE(setCurrentCallSecurityMode(0));
    EXPECT_EQ(getCurrentCallSecurityMode(), 0u);
}

TEST_F(MoskGui, LedGoesToTheStatusRecord) {
    // The first argument picks the entry in both status arrays: status 4 and color 1 must land at
    // index 3.
    ASSERT_EQ(LED_Set_Status_Color(3, 4, 1, 0), 0);
    StatusInfo s{};
    ASSERT_TRUE(getStatusInfo(&s));
    EXPECT_EQ(s.led_status[3], 4u);
    EXPECT_EQ(s.led_color[3], 1u);
    // LED number 4 is refused though 3 was accepted above, and status 7 is refused for a valid
    // LED.
    EXPECT_EQ(LED_Set_Status_Color(4, 0, 0, 0), -1);
    EXPECT_EQ(LED_Set_Status_Color(0, 7, 0, 0), -1);
}

TEST_F(MoskGui, BridgeIsSharedAcrossProcesses) {
    // The flag is cleared before the fork, so a 1 read afterwards can only have come from the
    // child.
    ASSERT_EQ(SIG3_setRegisterOk(0), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SIG3_setRegisterOk(1);
        SIG3GUI_setSRST("srst", 0x0a000001, 2000);
        SIG3GUI_storeHVMEntry(2, 0x0a000002, 2001);
        // _exit skips the exit handlers and the flushing of output buffers copied from the parent,
        // which would otherwise run in both processes.
        _exit(0);
    }
    int st = 0;
    // The child must have finished before the parent reads, or the values might not be stored yet.
    waitpid(pid, &st, 0);
    EXPECT_EQ(SIG3_getRegisterOk(), 1u);
    Sig3State s{};
    ASSERT_EQ(sig3_read(&s), 0);
    EXPECT_STREQ(s.srstName, "srst");
    EXPECT_EQ(s.entries[2].address, 0x0a000002u);
    EXPECT_EQ(s.entries[2].port, 2001u);
    // Index 5 lies outside the entries and is refused.
    EXPECT_EQ(SIG3GUI_storeHVMEntry(5, 1, 1), -1);
    ASSERT_EQ(resetGSCCPVarStruct(), 0);
    EXPECT_EQ(SIG3_getRegisterOk(), 0u);
    ASSERT_EQ(sig3_read(&s), 0);
    // After a reset the socket reads -1, not 0, because 0 is a valid descriptor.
    EXPECT_EQ(s.primary.socket, -1);
}

// The primary and standby server come back in host byte order, 0 before any was set.
TEST_F(MoskGui, PrimaryAndStandbyServersReadInHostOrder) {
    // The state is shared and may still hold servers from another test, so it is reset before the
    // check for 0.
    ASSERT_EQ(resetGSCCPVarStruct(), 0);
    EXPECT_EQ(SIG3GUI_getPrimaryHVM(), 0u);
    EXPECT_EQ(SIG3GUI_getStandbyHVM(), 0u);
    // The setter takes the address in network order and the getter turns it back. Without that
    // step a little-endian machine would read 0x0501000a here. The two addresses differ in the
    // last byte, so mixing up primary and standby would show.
    ASSERT_EQ(SIG3GUI_setPrimaryHVM(htonl(0x0a000105), 2000, 0, 7), 0);
    ASSERT_EQ(SIG3GUI_setStandbyHVM(htonl(0x0a000106), 2000, 1), 0);
    EXPECT_EQ(SIG3GUI_getPrimaryHVM(), 0x0a000105u);
    EXPECT_EQ(SIG3GUI_getStandbyHVM(), 0x0a000106u);
}

TEST_F(MoskGui, VariableStoresByWidth) {
    // Type 3 moves a 4-byte word and type 1 a single byte, both at offset 16 of the same storage.
    // The byte read therefore gives the word's lowest byte, 0x0d, on a little-endian processor.
    uint32_t w = 0x0a0b0c0d;
    ASSERT_EQ(setGNetutilVarVal(3, 16, &w), 0);
    uint32_t r = 0;
    ASSERT_EQ(getGNetutilVarVal(3, 16, &r), 0);
    EXPECT_EQ(r, w);
    uint8_t b = 0;
    ASSERT_EQ(getGNetutilVarVal(1, 16, &b), 0);
    EXPECT_EQ(b, 0x0d);
    EXPECT_EQ(getGNetutilVarVal(4, 0, &r), -1);
    // A word starting here would need the bytes from GVAR_STORE_BYTES - 3 up to GVAR_STORE_BYTES,
    // one past the end, so it is refused. A single byte at the last offset is still allowed.
    EXPECT_EQ(getGNetutilVarVal(3, GVAR_STORE_BYTES - 3, &r), -1);
    EXPECT_EQ(getGUtilVarVal(1, GVAR_STORE_BYTES - 1, &b), 0);
    ASSERT_EQ(GUI_setMuteStatus(1), 0);
    EXPECT_EQ(GUI_getMuteStatus(), 1);
    ASSERT_EQ(setBasicView(2), 0);
    EXPECT_EQ(getBasicView(), 2);
}

// The GUI's text variables are their own places, shared across processes; a text that would not
// come back whole, an unknown number and type 4 of another store are refused and change nothing.
TEST_F(MoskGui, GuiTextVariables) {
    const uint32_t ids[] = {GVAR_GUI_TEXT_SOFTKEYS, GVAR_GUI_TEXT_TITLE, GVAR_GUI_TEXT_PROMPT,
                            GVAR_GUI_TEXT_ITEMS};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A failed check in the child would not reach the parent's test result, so the return
        // codes are gathered here and passed on as the exit status.
        int bad = 0;
        for (uint32_t id : ids) {
            // The number makes the texts differ, so variables sharing one place would show. The
            // markup characters and the two-byte UTF-8 letter must come back byte for byte.
            std::string t = "text " + std::to_string(id) + " <&> caf\xC3\xA9";
            bad |= setGGuiVarVal(4, id, t.c_str());
        }
        _exit(bad ? 1 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    for (uint32_t id : ids) {
        char text[GVAR_GUI_TEXT_BYTES];
        // The buffer starts without any zero byte, so the text reads correctly only if the getter
        // writes the terminator.
        memset(text, 'x', sizeof text);
        ASSERT_EQ(getGGuiVarVal(4, id, text), 0) << id;
        EXPECT_EQ(std::string(text), "text " + std::to_string(id) + " <&> caf\xC3\xA9");
    }
    // The byte store under the same numbers is untouched by the texts.
    uint8_t b = 0xff;
    ASSERT_EQ(getGGuiVarVal(1, GVAR_GUI_TEXT_SOFTKEYS, &b), 0);
    EXPECT_EQ(b, 0);
    uint32_t sel = 0x0102;
    ASSERT_EQ(setGGuiVarVal(3, GVAR_GUI_SELECTED_ITEM, &sel), 0);
    uint32_t r = 0;
    ASSERT_EQ(getGGuiVarVal(3, GVAR_GUI_SELECTED_ITEM, &r), 0);
    EXPECT_EQ(r, 0x0102u);

    // The longest text that fits together with its terminator. The one tried below has
    // GVAR_GUI_TEXT_BYTES characters and leaves no room for it.
    std::string longest(GVAR_GUI_TEXT_BYTES - 1, 'L');
    ASSERT_EQ(setGGuiVarVal(4, GVAR_GUI_TEXT_ITEMS, longest.c_str()), 0);
    char text[GVAR_GUI_TEXT_BYTES];
    ASSERT_EQ(getGGuiVarVal(4, GVAR_GUI_TEXT_ITEMS, text), 0);
    EXPECT_EQ(std::string(text), longest);
    std::string over(GVAR_GUI_TEXT_BYTES, 'O');
    EXPECT_EQ(setGGuiVarVal(4, GVAR_GUI_TEXT_ITEMS, over.c_str()), -1);
    EXPECT_EQ(setGGuiVarVal(4, 111, "x"), -1);
    EXPECT_EQ(getGGuiVarVal(4, 111, text), -1);
    EXPECT_EQ(getGGuiVarVal(4, GVAR_GUI_TEXT_TITLE, nullptr), -1);
    EXPECT_EQ(setGUtilVarVal(4, GVAR_GUI_TEXT_TITLE, "x"), -1);
    // Reading again after the refusals shows that the earlier text is still whole.
    ASSERT_EQ(getGGuiVarVal(4, GVAR_GUI_TEXT_ITEMS, text), 0);
    EXPECT_EQ(std::string(text), longest);
    // An empty text is a valid value and replaces the old one, unlike the refused texts above.
    ASSERT_EQ(setGGuiVarVal(4, GVAR_GUI_TEXT_ITEMS, ""), 0);
    ASSERT_EQ(getGGuiVarVal(4, GVAR_GUI_TEXT_ITEMS, text), 0);
    EXPECT_STREQ(text, "");
}

// The stand-in GUI's side for the request tests: one user and password, two commands.
uint32_t answerRequest(void*, const char* command, const char* user, const char* password,
                       char* answer, size_t room, size_t* length) {
    // The value returned here is what the requesting side gets as its result, so wrong credentials
    // reach the caller as 7.
    if (strcmp(user, "admin") != 0 || strcmp(password, "pa ss&%") != 0)
        return 7;
    if (strcmp(command, "Screenshot") == 0) {
        // The room is checked before anything is written, so an answer that does not fit leaves
        // the buffer alone.
        if (room < 116214)
            return 7;
        // The pattern repeats every 251 bytes, which does not divide the usual block sizes. A lost
        // or doubled block of 4096 bytes would shift it by 4096 - 16 * 251 = 80 and be noticed.
        for (size_t i = 0; i < 116214; ++i)
            answer[i] = static_cast<char>(i % 251);
        *length = 116214;
        return 0;
    }
    // Echoing the command shows that it arrived unchanged, its newline included.
    std::string t = std::string("<r>") + command + "</r>";
    if (t.size() > room)
        return 7;
    // The bytes go out without a terminator and the length does not count one. The test still
    // reads the answer as a string from a buffer filled with 'x', so the terminator has to be
    // added on the way to the caller.
    memcpy(answer, t.data(), t.size());
    *length = t.size();
    return 0;
}

// Each request reaches the GUI whole and its answer comes back whole, through one socket; wrong
// credentials and an answer that would not fit give 7.
TEST_F(MoskGui, HttpRequestsToTheGui) {
    int lfd = GUI_httpListen();
    ASSERT_GE(lfd, 0);
    struct stat st{};
    ASSERT_EQ(stat(GUI_HTTP_SOCKET, &st), 0);
    // The socket carries user names and passwords, so only its owner may open it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    struct Case { const char* command; const char* user; const char* password; size_t room;
                  int code; };
    // The first row gives exactly as much room as the answer needs, so no extra byte for a
    // terminator is demanded. The same command with room for 1000 bytes must give 7. An empty
    // command is valid and is answered with "<r></r>".
    const Case cases[] = {
        {"Screenshot", "admin", "pa ss&%", 116214, 0},
        {"key 5\nkey send", "admin", "pa ss&%", 1000, 0},
        {"Screenshot", "admin", "wrong", 116214, 7},
        {"Screenshot", "", "", 116214, 7},
        {"Screenshot", "admin", "pa ss&%", 1000, 7},
        {"", "admin", "pa ss&%", 1000, 0},
    };
    // GUI_Handle_HTTP_Post waits for its answer, so the serving side needs its own thread. It
    // serves as many requests as there are rows and then ends, so a new row must really reach the
    // socket for the join below to return.
    std::thread gui([&] {
        for (size_t i = 0; i < std::size(cases); ++i)
            GUI_httpServeOne(lfd, answerRequest, nullptr);
    });
    for (const Case& c : cases) {
        // The buffer is exactly as large as the stated room, and its filling makes a missing
        // terminator or a missing part of the answer visible.
        auto answer = std::make_unique<char[]>(c.room);
        memset(answer.get(), 'x', c.room);
        EXPECT_EQ(GUI_Handle_HTTP_Post(c.command, c.user, c.password, answer.get(), c.room),
                  c.code)
            << c.command << " " << c.password;
        if (c.code != 0)
            continue;
        if (strcmp(c.command, "Screenshot") == 0) {
            bool same = true;
            for (size_t i = 0; i < 116214; ++i)
                same = same && answer[i] == static_cast<char>(i % 251);
            EXPECT_TRUE(same);
        } else {
            EXPECT_EQ(std::string(answer.get()), std::string("<r>") + c.command + "</r>");
        }
    }
    // The thread uses the listening descriptor until it ends, so the join has to come before the
    // close.
    gui.join();
    close(lfd);
}

// Time for the waiting code without real waiting: a sleep only moves this counter on, so a test
// can run through the full time limit at once and then read off how long the caller would have
// waited.
std::atomic<uint64_t> gVirtualMs{0};
uint64_t virtualNow() { return gVirtualMs.load(); }
void virtualSleep(uint32_t ms) { gVirtualMs += ms; }
const GuiHttpClock kVirtualClock = {virtualNow, virtualSleep};

// Without the GUI the answer is 7 at once; a GUI that takes the request and never answers costs
// the caller the whole wait and no more; limits are refused before anything is sent.
TEST_F(MoskGui, HttpRequestWithoutAnAnswer) {
    GUI_setHttpClock(&kVirtualClock);
    unlink(GUI_HTTP_SOCKET);
    char answer[100];
    gVirtualMs = 0;
    EXPECT_EQ(GUI_Handle_HTTP_Post("Screenshot", "a", "b", answer, sizeof answer), 7);
    // No virtual time passed, so a missing socket is reported without a wait or a retry pause.
    EXPECT_EQ(gVirtualMs.load(), 0u);

    int lfd = GUI_httpListen();  // listening, never accepting: a stalled GUI
    ASSERT_GE(lfd, 0);
    gVirtualMs = 0;
    EXPECT_EQ(GUI_Handle_HTTP_Post("Screenshot", "a", "b", answer, sizeof answer), 7);
    // The lower bound shows that the caller used up its whole wait. The extra 100 ms above allow
    // the last sleep to overshoot the limit.
    EXPECT_GE(gVirtualMs.load(), static_cast<uint64_t>(GUI_HTTP_WAIT_MS));
    EXPECT_LT(gVirtualMs.load(), static_cast<uint64_t>(GUI_HTTP_WAIT_MS) + 100);

    // Both strings are one character over their limits. The GUI is still listening here, so a
    // request that was sent would run into the wait, and the unchanged clock below shows that none
    // was.
    std::string longUser(GUI_HTTP_CREDENTIAL_MAX + 1, 'u');
    std::string longCommand(GUI_HTTP_COMMAND_MAX + 1, 'c');
    gVirtualMs = 0;
    EXPECT_EQ(GUI_Handle_HTTP_Post("Screenshot", longUser.c_str(), "b", answer, sizeof answer), 7);
    EXPECT_EQ(GUI_Handle_HTTP_Post(longCommand.c_str(), "a", "b", answer, sizeof answer), 7);
    EXPECT_EQ(GUI_Handle_HTTP_Post("Screenshot", "a", "b", answer, 0), 7);
    EXPECT_EQ(GUI_Handle_HTTP_Post(nullptr, "a", "b", answer, sizeof answer), 7);
    EXPECT_EQ(gVirtualMs.load(), 0u);
    close(lfd);
    // The clock is global to the library, so it is given back for the tests that follow.
    GUI_setHttpClock(nullptr);
}

// The GUI drops a request that is not ours and goes on serving.
TEST_F(MoskGui, GuiDropsABadRequest) {
    int lfd = GUI_httpListen();
    ASSERT_GE(lfd, 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, GUI_HTTP_SOCKET);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The magic is right, but the last field is one above GUI_HTTP_ANSWER_MAX, so the head must be
    // rejected for its contents.
    GuiHttpRequestHead bad{GUI_HTTP_MAGIC, 5, 0, 0, GUI_HTTP_ANSWER_MAX + 1};
    ASSERT_EQ(write(fd, &bad, sizeof bad), static_cast<ssize_t>(sizeof bad));
    // This can run on the same thread, because the connection and the request head are already
    // waiting in the kernel.
    EXPECT_EQ(GUI_httpServeOne(lfd, answerRequest, nullptr), -1);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);  // closed without an answer
    close(fd);
    // The same listening descriptor must still serve a proper request after the bad one.
    std::thread gui([&] { GUI_httpServeOne(lfd, answerRequest, nullptr); });
    char answer[64];
    EXPECT_EQ(GUI_Handle_HTTP_Post("ok", "admin", "pa ss&%", answer, sizeof answer), 0);
    EXPECT_STREQ(answer, "<r>ok</r>");
    gui.join();
    close(lfd);
}

}  // namespace

namespace {

// Cut names keep their start and numbers their end, each marked by "...", never splitting a
// UTF-8 character and never longer than the limit.
TEST(MoskGuiCuts, NamesKeepTheirStartNumbersTheirEnd) {
    struct Case { const char* in; int limit; const char* name; const char* number; };
    // Limits count bytes and include the three dots. With limit 16, a text of 17 keeps 13 bytes,
    // the first of a name or the last of a number. With limit 7, four bytes are left: for "Ren"
    // and two accented letters the fourth is half a letter, so only "Ren" stays, and from the end
    // the stray half before "xyz" is dropped too.
    const Case cases[] = {
        {"Alice", 40, "Alice", "Alice"},
        {"0123456789ABCDEF", 16, "0123456789ABCDEF", "0123456789ABCDEF"},
        {"0123456789ABCDEFG", 16, "0123456789ABC...", "...456789ABCDEFG"},
        {"Ren\xC3\xA9\xC3\xA9xyz", 7, "Ren...", "...xyz"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6, "\xC3\xA9...", "...\xC3\xA9"},
    };
    for (const Case& c : cases) {
        char name[64];
        // truncatenameinfo cuts in place and needs a writable copy, while truncatephonenumber
        // writes to a separate buffer and leaves its input alone.
        snprintf(name, sizeof name, "%s", c.in);
        truncatenameinfo(name, c.limit);
        EXPECT_STREQ(name, c.name) << c.in;
        char number[33];
        truncatephonenumber(c.in, number, sizeof number, c.limit);
        EXPECT_STREQ(number, c.number) << c.in;
    }
    // The ten digits are within the limit of 13, but the buffer holds only four characters and a
    // terminator. The smaller bound wins, leaving the dots and the last digit.
    char small[5];
    truncatephonenumber("5551234567", small, sizeof small, 13);
    EXPECT_STREQ(small, "...7");
}

}  // namespace
