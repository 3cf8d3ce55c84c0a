// The power state machine's data: its 38 states by 9 events, each cell the
// next state, the policy to select and the action, and the names as logged.
#pragma once

#include <cstdint>

inline constexpr int kPwStates = 38;
inline constexpr int kPwEvents = 9;
inline constexpr int kPwPolicies = 22;
inline constexpr int kPwNone = -1;  // no state or policy change

enum PwEvent : int {
    PW_EV_WLAN_CONNECTED = 0,
    PW_EV_WLAN_DISCONNECTED = 1,
    PW_EV_OPEN_DSP = 2,
    PW_EV_CLOSE_DSP = 3,
    PW_EV_OPEN_RTP = 4,
    PW_EV_CLOSE_RTP = 5,
    PW_EV_UI_ACTIVE = 6,
    PW_EV_UI_NOT_ACTIVE = 7,
    PW_EV_BIG_SLEEP = 8,
};

enum : int {
    PW_STATE_STANDBY = 0,
    PW_STATE_SCANNING = 9,
    PW_STATE_FULL = 35,  // state_roam_2_rtp_2_dsp_ui: start-up and disabled
    PW_STATE_BIG_SLEEP = 36,
    PW_STATE_BIG_SLEEP_SCANNING = 37,
    PW_POLICY_FULL = 19,  // policy_roam_2_rtp_2_dsp_ui
    PW_POLICY_BIG_SLEEP = 20,
};

// Actions: X invalid (logged, nothing changes), S big sleep off, U big sleep
// off and display on, D big sleep off and display off, T the big-sleep timer
// armed with display and big sleep off, B big sleep on.
enum PwAction : char { PW_X = 'X', PW_S = 'S', PW_U = 'U', PW_D = 'D', PW_T = 'T', PW_B = 'B' };

struct PwCell {
    int8_t next;    // kPwNone: stay
    int8_t policy;  // kPwNone: keep the policy
    char action;
};

extern const PwCell kPwTable[kPwStates][kPwEvents];
extern const char* const kPwStateNames[kPwStates];
extern const char* const kPwEventNames[kPwEvents];
extern const char* const kPwPolicyNames[kPwPolicies];
