// The status record and the network record, shared by every process of the
// handset in one segment of the library's own.
#include "mosk_status.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "cfg_record.h"
#include "mosk_event.h"
#include "mosk_status_event.h"

namespace {

// Forms the IPC key together with kCfgIpcPath. Processes must agree on both to meet in the same
// segment.
constexpr int kStatusIpcId = 'S';
constexpr uint32_t kStatusReady = 0x53544131u;  // "1ATS": defaults applied

// Processes attach to these bytes directly and so must agree on the layout. shmget refuses a size
// larger than that of an existing segment, so after the struct grows the old segment has to be
// gone first.
struct StatusShm {
    uint32_t ready;
    uint32_t pad;
    StatusInfo status;
    NetworkSettings net;
};

// Covers only the one-time attach. The record itself is guarded by the semaphore, which also keeps
// threads of one process apart.
std::mutex gMutex;
StatusShm* gShm = nullptr;
int gSemid = -1;

// The lock semaphore is free at 0, so a set that has just been created needs
// no initialising step that could race with a second creator.
bool statusLock(int semid) {
    // The kernel applies both steps as one: wait until the value is 0, then raise it to 1.
    // SEM_UNDO takes the 1 back if the process dies while holding the lock.
    sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    // A wait cut by a signal has applied neither step, so it can simply be repeated.
    while (semop(semid, ops, 2) < 0) {
        if (errno != EINTR) {
            syslog(LOG_ERR, "status record lock failed: %m");
            return false;
        }
    }
    return true;
}

void statusUnlock(int semid) {
    // SEM_UNDO is needed here too: it cancels the adjustment recorded by statusLock. Otherwise the
    // kernel would still subtract 1 when the process exits.
    sembuf op{0, -1, SEM_UNDO};
    while (semop(semid, &op, 1) < 0) {
        if (errno != EINTR) {
            syslog(LOG_ERR, "status record unlock failed: %m");
            return;
        }
    }
}

// The globals are set only after the segment and the semaphore are both available, so a failed
// attempt is made again on the next call.
bool statusAttach(StatusShm*& shm, int& semid) {
    std::lock_guard<std::mutex> g(gMutex);
    if (!gShm) {
        // ftok derives the key from the file's inode, so the file must exist, and a replacement
        // under the same name can give a different key.
        key_t key = ftok(kCfgIpcPath, kStatusIpcId);
        if (key == -1) {
            syslog(LOG_ERR, "status record key: %m");
            return false;
        }
        // IPC_CREAT opens the segment if it exists. A new one is filled with zeros, so its ready
        // word cannot match kStatusReady.
        int id = shmget(key, sizeof(StatusShm), IPC_CREAT | 0600);
        int sid = semget(key, 1, IPC_CREAT | 0600);
        // shmat reports failure as -1, not null. Using the same value for a failed shmget lets one
        // test cover both.
        void* p = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
        if (id < 0 || sid < 0 || p == reinterpret_cast<void*>(-1)) {
            syslog(LOG_ERR, "status record not available: %m");
            return false;
        }
        gShm = static_cast<StatusShm*>(p);
        gSemid = sid;
    }
    shm = gShm;
    semid = gSemid;
    return true;
}

// Runs fn on the record under its lock; applies the defaults on first use.
template <typename Fn>
bool withStatus(Fn fn) {
    // fn runs with the semaphore held, so it must not call another getter or setter of this
    // record: that call would wait for a 0 which only this one can restore. When false is
    // returned, fn has not run.
    StatusShm* shm;
    int semid;
    if (!statusAttach(shm, semid) || !statusLock(semid))
        return false;
    // Tested under the lock, so a single process applies the defaults and the others find them
    // complete. The profile gets -1 because 0 is a valid index.
    if (shm->ready != kStatusReady) {
        std::memset(&shm->status, 0, sizeof shm->status);
        std::memset(&shm->net, 0, sizeof shm->net);
        shm->status.selectedProfile = -1;
        shm->status.wlanState = -1;
        shm->ready = kStatusReady;
    }
    fn(*shm);
    statusUnlock(semid);
    return true;
}

// The member pointer selects the word to store. The event goes out after the lock is released, so
// a slow send does not hold up other processes. It is posted even if the value did not change, and
// a failed post still returns 1 because the value is stored.
int setWord(uint32_t StatusInfo::*field, uint32_t value, uint32_t subId = 0) {
    if (!withStatus([&](StatusShm& s) { s.status.*field = value; }))
        return 0;
    if (subId)
        moskStatus_postEvent(subId, value);
    return 1;
}

// Reading and writing back under one lock keeps two processes from losing each other's flags. With
// bit 4, a status of 3 becomes 7, and switching it off gives 3 again.
int setBit(uint32_t bit, uint32_t on) {
    return withStatus([&](StatusShm& s) {
               if (on)
                   s.status.call_rtp_status |= bit;
               else
                   s.status.call_rtp_status &= ~bit;
           })
               ? 1
               : 0;
}

}  // namespace

// Returns 1 for success, while the two network settings functions below return 0 for it.
int getStatusInfo(StatusInfo* out) {
    if (!out)
        return 0;
    return withStatus([&](StatusShm& s) { *out = s.status; }) ? 1 : 0;
}

int getNetworkSettings(NetworkSettings* out) {
    if (!out)
        return -1;
    return withStatus([&](StatusShm& s) { *out = s.net; }) ? 0 : -1;
}

int setNetworkSettings(const NetworkSettings* in) {
    if (!in)
        return -1;
    return withStatus([&](StatusShm& s) { s.net = *in; }) ? 0 : -1;
}

// Takes over only the download fields, so an outdated copy in the caller's hands cannot overwrite
// the rest of the record.
int setTftpStatus(const StatusInfo* in) {
    if (!in)
        return 0;
    return withStatus([&](StatusShm& s) {
               s.status.wlanmac_download = in->wlanmac_download;
               s.status.wlandef_download = in->wlandef_download;
               s.status.qdnmac_download = in->qdnmac_download;
               s.status.defmac_download = in->defmac_download;
               s.status.ringlist_download = in->ringlist_download;
               s.status.distringlist_download = in->distringlist_download;
               s.status.dictionary_download = in->dictionary_download;
               s.status.kate_download = in->kate_download;
               s.status.font_download = in->font_download;
               s.status.tones_download = in->tones_download;
           })
               ? 1
               : 0;
}

int setLoadServerStatus(const StatusInfo* in) {
    if (!in)
        return 0;
    return setWord(&StatusInfo::load_server, in->load_server);
}

// -1 means no profile and is accepted. The field is signed, so it cannot go through setWord, and
// the range check comes first so that a bad index is neither stored nor announced.
int setSelectedProfileStatus(int32_t index) {
    if (index < -1 || index >= kCfgProfileCount)
        return 0;
    if (!withStatus([&](StatusShm& s) { s.status.selectedProfile = index; }))
        return 0;
    // The event carries unsigned words, so -1 arrives as 0xFFFFFFFF.
    moskStatus_postEvent(CONFIG_STATUS_SELECTED_PROFILE_EVENT, static_cast<uint32_t>(index));
    return 1;
}

int setCallStateStatus(uint32_t inCall) { return setBit(STATUS_CALL_ACTIVE, inCall); }
int setRTPInStatus(uint32_t on) { return setBit(STATUS_RTP_IN, on); }
int setRTPOutStatus(uint32_t on) { return setBit(STATUS_RTP_OUT, on); }
int setVADStatus(uint32_t on) { return setBit(STATUS_VAD, on); }

// Switching off also clears the three address bytes, so no old group remains beside a zero flag.
int setMulticastStatus(uint32_t on, uint32_t byte4, uint32_t byte3, uint32_t byte2) {
    return withStatus([&](StatusShm& s) {
               s.status.multicast[0] = on;
               s.status.multicast[1] = on ? byte4 : 0;
               s.status.multicast[2] = on ? byte3 : 0;
               s.status.multicast[3] = on ? byte2 : 0;
           })
               ? 1
               : 0;
}

int setRTPStreamsStatus(uint32_t streams) {
    return setWord(&StatusInfo::rtp_streams, streams, CONFIG_STATUS_RTP_STREAMS_EVENT);
}
int setDSPChannelsStatus(uint32_t channels) {
    return setWord(&StatusInfo::dsp_channels, channels, CONFIG_STATUS_DSP_CHANNELS_EVENT);
}
int setUIActiveStatus(uint32_t active) {
    return setWord(&StatusInfo::ui_active, active, CONFIG_STATUS_UI_ACTIVE_EVENT);
}
int setTOSValueStatus(uint32_t tos) { return setWord(&StatusInfo::tos_value, tos); }
// Gives 0 when the record cannot be reached, the same as for a stored 0.
uint32_t getDSPActiveStatus() {
    uint32_t v = 0;
    withStatus([&](StatusShm& s) { v = s.status.dsp_active; });
    return v;
}

int setDSPActiveStatus(uint32_t active) {
    return setWord(&StatusInfo::dsp_active, active, CONFIG_STATUS_DSP_ACTIVE_EVENT);
}
int setPowerwiseDisableStatus(uint32_t disable) {
    return setWord(&StatusInfo::powerwise_disable, disable, CONFIG_POWERWISE_DISABLE_EVENT);
}
int setCertGenerationStatus(uint32_t value) {
    return setWord(&StatusInfo::certGenerationStatus, value);
}
int setFirmwareUpdateStatus(uint32_t value) {
    return setWord(&StatusInfo::firmwareUpdateStatus, value);
}
// The disable flag follows: 1 while powerwise initialises, so the end of its
// start-up (0) enables its state machine through sub-id 26.
int setPowerwiseInitStatus(uint32_t value) {
    // The raw value is stored, but the flag is only 0 or 1: a value of 5 gives 1.
    uint32_t disable = value ? 1 : 0;
    // The comparison is made under the lock and the event sent after it. Going from 5 to 3 leaves
    // the flag at 1 and posts nothing, while going on to 0 posts one event with 0.
    bool changed = false;
    if (!withStatus([&](StatusShm& s) {
            s.status.powerwiseInitStatus = value;
            changed = s.status.powerwise_disable != disable;
            s.status.powerwise_disable = disable;
        }))
        return 0;
    if (changed)
        moskStatus_postEvent(CONFIG_POWERWISE_DISABLE_EVENT, disable);
    return 1;
}
int setPowerwisePACProvisionStatus(uint32_t value) {
    return setWord(&StatusInfo::pacProvisionStatus, value);
}
int setDTIMPeriodStatus(uint32_t value) { return setWord(&StatusInfo::dtim_period, value); }

// Clears the field before copying, so a shorter name leaves no tail of the old one. A name that is
// too long is cut to leave room for the closing zero.
int setAPNameStatus(const char* name) {
    if (!name)
        return 0;
    return withStatus([&](StatusShm& s) {
               std::memset(s.status.ap_name, 0, sizeof s.status.ap_name);
               std::strncpy(s.status.ap_name, name, sizeof s.status.ap_name - 1);
           })
               ? 1
               : 0;
}

int setPreserveSyslogStatus(uint32_t value) {
    return setWord(&StatusInfo::preserve_syslog, value);
}
// Signed, so it does not fit the unsigned member pointer of setWord.
int setSignalStrengthStatus(int32_t value) {
    return withStatus([&](StatusShm& s) { s.status.signal_strength = value; }) ? 1 : 0;
}
int setCfgDecryptStatus(uint32_t value) {
    return setWord(&StatusInfo::config_decryptionStatus, value);
}

// The index is checked before it reaches the two arrays. Status and colour change under one lock,
// so a reader sees a matching pair.
int setLEDStatusInfo(uint32_t index, uint32_t status, uint32_t color) {
    if (index >= kStatusLedCount)
        return 0;
    return withStatus([&](StatusShm& s) {
               s.status.led_status[index] = status;
               s.status.led_color[index] = color;
           })
               ? 1
               : 0;
}

int setTryRoamingStatus(uint32_t value) { return setWord(&StatusInfo::try_roaming, value); }

// Element 0 sums the time and element 1 counts the calls, so both must change together. After 20
// and 30 the elements have grown by 50 and 2.
int incrWlanActiveTimeStatus(uint32_t milliseconds) {
    return withStatus([&](StatusShm& s) {
               s.status.wlan_active_time[0] += milliseconds;
               s.status.wlan_active_time[1] += 1;
           })
               ? 1
               : 0;
}

int setWlanStateStatus(int32_t state) {
    return withStatus([&](StatusShm& s) { s.status.wlanState = state; }) ? 1 : 0;
}

int setFIPSModeStatus(uint32_t value) { return setWord(&StatusInfo::fipsModeStatus, value); }
// Copies the record under the lock and picks one field. A failed read gives 0, as a stored 0 does.
uint32_t getFIPSModeStatus() {
    StatusInfo st{};
    return getStatusInfo(&st) ? st.fipsModeStatus : 0;
}
int setFIPSTestStatus(uint32_t value) { return setWord(&StatusInfo::fipsTestStatus, value); }
uint32_t getFIPSTestStatus() {
    StatusInfo st{};
    return getStatusInfo(&st) ? st.fipsTestStatus : 0;
}
int setCurrentCallSecurityMode(uint32_t mode) {
    return setWord(&StatusInfo::currentCallSecurityMode, mode);
}
uint32_t getCurrentCallSecurityMode() {
    StatusInfo st{};
    return getStatusInfo(&st) ? st.currentCallSecurityMode : 0;
}

// Any nonzero flag is stored as 1, so readers may compare with 1.
int setUnicodeCM(uint32_t flag) { return setWord(&StatusInfo::unicodeCM, flag ? 1u : 0u); }
uint32_t getUnicodeCM() {
    StatusInfo st{};
    return getStatusInfo(&st) ? st.unicodeCM : 0;
}

int setBatteryLevel(uint32_t level) { return setWord(&StatusInfo::battery_level, level); }
int getBatteryLevel() {
    StatusInfo st{};
    return getStatusInfo(&st) ? static_cast<int>(st.battery_level) : 0;
}

// Stored as 0 or 1, whatever nonzero value is passed in.
int setCFwdAll(uint32_t on) { return setWord(&StatusInfo::cfwdAll, on ? 1u : 0u); }
uint32_t getCFwdAll() {
    StatusInfo st{};
    return getStatusInfo(&st) ? st.cfwdAll : 0;
}
