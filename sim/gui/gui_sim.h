// The stand-in GUI: what it keeps of the messages, and the keys it sends.
#pragma once

#include <cstddef>
#include <cstdint>

#define GUI_SIM_LOG "/var/tmp/gui.log"
#define GUI_SIM_CARD "/var/tmp/gui.card"
#define GUI_SIM_KEYS "/var/tmp/gui.keys"
#define GUI_SIM_PROMPT "/var/tmp/gui.prompt"

struct GuiQueueMessage;

// Sends a GUI event to dialcore's internal queue as the GUI does: kind 9 with
// the event id and value in the kind word, data {kind word, station 0}.
// The user's key as the GUI posts it: kind 9, the text (at most 80 bytes, may be null) in data
// words 1..20.
int guiSim_sendKey(uint32_t event, uint32_t value, const char* text);

// Appends one line for the message to the log (the text with '\n' and '\\'
// escaped) and keeps the latest card, soft-key card and prompt in their files.
void guiSim_record(const char* queueName, const GuiQueueMessage& m, const char* logPath);

// The GUI's own key card that a GUIQ_CARD text names ("card=dialingkeys...", "emptyonkeys",
// "newonkeys"), as the GUI holds it: a keys card of items with ids and onpick events; null for
// any other text.
const char* guiSim_ownKeyCard(const char* cardText);

// The event an item of a card binds: the item whose id is `id` (or, with id null, the row-th
// <item> of the card, 1 the first), its onpick (or onhilite) turned through the GUI's event table
// into an id, a value and a text (parameter values percent-decoded). 0, or -1 with a reason in
// `why` when there is no such item, it binds nothing, or the event is not in the table.
int guiSim_itemEvent(const char* card, const char* id, int row, bool hilite, uint32_t* event,
                     uint32_t* value, char* text, size_t textSize, const char** why);

// Sets the basic-screen variables the GUI owns (the basic screen is active).
int guiSim_setBasicScreen();

// The GUI's key map: the GUI event (id and value) of the keypad key at mask
// bit `bit` (input_event.h). False for a key without one.
bool guiSim_keyEvent(int bit, uint32_t* event, uint32_t* value);

// Reads the keypad's input device for ever: a log line per event, and each
// mapped key of a first report (repeat count 1) sent as its GUI event.
// Without the device it logs once and tries again each second.
// Each delivered key also marks the UI active through `activity` when it is set.
struct GuiActivity;
void guiSim_readKeys(const char* node, const char* logPath, GuiActivity* activity = nullptr);
