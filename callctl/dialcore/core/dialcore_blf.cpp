// Presence subscriptions for the numbers of the caller-id lists, five at a time.
#include "dialcore.h"

#include "mosk_cid.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

namespace {

// One batch of list entries, copied out during the list walk so the subscribe requests go out
// after the walk has ended. At most SK_BLF_BATCH entries fit.
struct Staging {
    CidRecord entry[SK_BLF_BATCH];
    uint32_t count;
};

int collect(void* context, CidRecord* e) {
    auto* s = static_cast<Staging*>(context);
    if (s->count >= SK_BLF_BATCH)
        return 0;
    if (!e->subscribed) {
        // The mark is set on the list's own entry as it is copied, so the next batch skips it and
        // takes the following ones.
        s->entry[s->count++] = *e;
        e->subscribed = 1;
    }
    return s->count < SK_BLF_BATCH ? 1 : 0;
}

}  // namespace

void SK_OnBlfSendingTimer(void* arg) {
    auto* st = static_cast<StationContext*>(arg);
    if (!SK_IsRegistered())
        return;
    TM_Control_Timer(&st->blfSendingTimer, 0);
    SK_PostEvent(0, (st->blfListDone << 16) | SK_EV_BLF_NEXT);
}

void SK_SendBlfSubscriptions(StationContext* st, uint32_t list, uint32_t fresh) {
    if (!SK_IsRegistered())
        return;
    // List 5 starts the round again at list 1, unless list 1 is the one noted in blfListDone.
    if (list == 5) {
        if (st->blfListDone == 1)
            return;
        st->blfCurrentList = 1;
    } else if (list != st->blfCurrentList || (fresh && list == st->blfListDone)) {
        return;
    }
    if (st->blfCurrentList > 3) {
        syslog(LOG_ERR, "Blf Sending Cl out of range\n");
        st->blfCurrentList = 4;
        return;
    }
    Staging s{};
    SIG3GUI_iterateCidList(collect, &s, st->blfCurrentList, 0x11000000);
    for (uint32_t i = 0; i < s.count; ++i)
        SccpSendPresenceSubscribe(st->link, s.entry[i].id,
                                  2800 + static_cast<uint32_t>(sk_random() % 1024), s.entry[i].number);
    // A full batch may have left entries behind, so the timer asks again in 500 ms. With exactly
    // five entries the second pass finds none and ends the list.
    if (s.count == SK_BLF_BATCH) {
        st->blfListDone = st->blfCurrentList.load();
        TM_Reset_Timer(&st->blfSendingTimer, SK_OnBlfSendingTimer, 500, 500, 1);
    } else {
        st->blfListDone = 4;
    }
}
