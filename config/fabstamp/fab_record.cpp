// The record in memory: its checks, the show modes and the three ways of
// building a new one.
#include <cstring>

#include "fabstamp.h"

namespace {

// The row of an item's name; an item named after a fixed row is no table
// item, since its setter would write the fixed part.
int itemRow(const char* name) {
    int i = fabRowIndex(name);
    // A fixed row's name gives -1 just like an unknown one. Showing then falls back to plain
    // bytes, while replace and add refuse the record.
    return i >= 0 && kFabTable[i].kind == FAB_ITEM ? i : -1;
}

// Calls fn(item) for every item in record order until fn returns non-zero.
template <class Fn>
int walkItems(FabCtx& ctx, const uint8_t* rec, uint32_t length, Fn fn) {
    // The length excludes the head, so the head size is added to find the end. With no items the
    // start equals the end and the walk returns 0 at once.
    const uint8_t* end = rec + kMfgHeadSize + length;
    for (const uint8_t* p = rec + kMfgItemsOffset; p < end;) {
        MfgItem item;
        // An item that does not fit is an error here, whereas cfgParseMfgRecord quietly stops at
        // it. Copying on would drop the rest of the record from the new one.
        if (!cfgMfgItemAt(p, static_cast<size_t>(end - p), item))
            return fabFail(ctx, FAB_E_ITEM, "item at offset %zu runs past the record\n",
                           static_cast<size_t>(p - rec));
        // The callback's value is passed on unchanged, so a caller that stops the walk on purpose
        // must tell this apart from a failure itself.
        if (int rc = fn(item))
            return rc;
        p += item.size;
    }
    return 0;
}

void showItem(FILE* out, const MfgItem& item, const char* format) {
    int i = itemRow(item.name);
    if (i >= 0)
        kFabTable[i].show(out, kFabTable[i].label, item.value, item.length, format);
    else
        fabShowBytes(out, item.name, item.value, item.length, format);
}

// Replace and add start from the existing head and fixed part, with the
// given fixed values set over it.
int startFrom(FabCtx& ctx, const uint8_t* rec, FabBuffer& out) {
    // The old head comes along with its length and CRC, which no longer fit once values change.
    // The callers therefore seal the buffer after the last item.
    std::memcpy(out.data, rec, kMfgItemsOffset);
    out.size = kMfgItemsOffset;
    // Item rows are skipped here, because replace and add treat a given item value in opposite
    // ways.
    for (int i = 0; i < kFabRows; ++i) {
        const FabRow& row = kFabTable[i];
        if (row.kind == FAB_FIXED && ctx.values[i] && row.set(ctx, out, row, ctx.values[i]) != 0)
            return kFabFail;
    }
    return 0;
}

// The stored bytes go over as they are, without passing through the row's setter, so an untouched
// item keeps its exact value.
int copyItem(FabCtx& ctx, FabBuffer& out, const MfgItem& item) {
    return fabAppendItem(ctx, out, item.name, item.value, item.length, false);
}

}  // namespace

int fabCheckRecord(FabCtx& ctx, const uint8_t* data, size_t size, uint32_t& length) {
    // On success, length receives the record's length, which the walks later trust as their bound.
    // A record must pass here before it is shown or edited.
    switch (cfgCheckMfgRecord(data, size, length)) {
    case MFG_OK: return 0;
    case MFG_BAD_MAGIC: return fabFail(ctx, FAB_E_MAGIC, "Magic mismatch\n");
    case MFG_TOO_LONG: return fabFail(ctx, FAB_E_LENGTH, "Length too bit\n");
    case MFG_TOO_SHORT: return fabFail(ctx, FAB_E_SHORT, "Length too short\n");
    case MFG_PAST_END: return fabFail(ctx, FAB_E_PAST_END, "Length past the end of the file\n");
    case MFG_BAD_CRC: return fabFail(ctx, FAB_E_CRC, "CRC32 mismatch\n");
    }
    return kFabFail;
}

int fabShowRecord(FabCtx& ctx, FILE* out, const uint8_t* rec, uint32_t length, const char* var,
                  const char* format) {
    if (!var || std::strcmp(var, "all") == 0) {
        for (const FabRow& row : kFabTable)
            if (row.kind == FAB_FIXED)
                row.show(out, row.label, rec + row.offset, row.width, format);
        return walkItems(ctx, rec, length, [&](const MfgItem& item) {
            showItem(out, item, format);
            return 0;
        });
    }
    // A fixed name is answered from its offset in the fixed part, and the items are not searched.
    int i = fabRowIndex(var);
    if (i >= 0 && kFabTable[i].kind == FAB_FIXED) {
        const FabRow& row = kFabTable[i];
        row.show(out, row.label, rec + row.offset, row.width, format);
        return 0;
    }
    bool found = false;
    int rc = walkItems(ctx, rec, length, [&](const MfgItem& item) {
        // The comparison uses the name in the record, not the table, so an item without a table
        // row can be shown too. The first match ends the walk.
        if (std::strcmp(item.name, var) != 0)
            return 0;
        showItem(out, item, format);
        found = true;
        return 1;
    });
    // This test has to come before the one on rc: a match stops the walk with 1, which would
    // otherwise look like an error.
    if (found)
        return 0;
    if (rc != 0)
        return rc;
    if (i < 0) {
        std::fprintf(ctx.err, "!!! Unknown element \"%s\"\n", var);
        return kFabFail;
    }
    return 0;  // a table variable this record does not hold
}

// Every row is written in table order, fixed and item alike, with the given value or else the
// default. If a setter fails, the buffer is left half built and unsealed, and the caller must not
// write it.
int fabCreate(FabCtx& ctx, FabBuffer& out) {
    fabBufferReset(out);
    for (int i = 0; i < kFabRows; ++i) {
        const FabRow& row = kFabTable[i];
        if (row.set(ctx, out, row, ctx.values[i] ? ctx.values[i] : ctx.defaults[i]) != 0)
            return kFabFail;
    }
    fabSeal(out);
    return 0;
}

// Items keep their order: one with a given value is written anew in its place, the others are
// copied. An item the table does not know fails the whole replace.
int fabReplace(FabCtx& ctx, const uint8_t* rec, uint32_t length, FabBuffer& out) {
    if (startFrom(ctx, rec, out) != 0)
        return kFabFail;
    // Fixed rows count as used from the start, because startFrom has already set them. The check
    // after the walk can then trip on item rows alone.
    bool used[kFabRows] = {};
    for (int i = 0; i < kFabRows; ++i)
        used[i] = kFabTable[i].kind == FAB_FIXED;
    int rc = walkItems(ctx, rec, length, [&](const MfgItem& item) {
        int i = itemRow(item.name);
        if (i < 0)
            return fabFail(ctx, FAB_E_REPLACE_UNKNOWN, "unknown var \"%s\"\n", item.name);
        if (!ctx.values[i])
            return copyItem(ctx, out, item);
        used[i] = true;
        return kFabTable[i].set(ctx, out, kFabTable[i], ctx.values[i]);
    });
    if (rc != 0)
        return rc;
    // Replace changes only what the record holds.
    for (int i = 0; i < kFabRows; ++i)
        if (ctx.values[i] && !used[i])
            return fabFail(ctx, FAB_E_NOT_FOUND, "variable \"%s\" not found\n", kFabTable[i].name);
    // Sealing waits until every given item has been found, so asking for hwmaj on a record without
    // it fails before this point.
    fabSeal(out);
    return 0;
}

// The counterpart of fabReplace: a value given for an item the record already holds is an error.
// Given fixed values are still set over the old ones by startFrom, since that part exists in every
// record.
int fabAdd(FabCtx& ctx, const uint8_t* rec, uint32_t length, FabBuffer& out) {
    if (startFrom(ctx, rec, out) != 0)
        return kFabFail;
    int rc = walkItems(ctx, rec, length, [&](const MfgItem& item) {
        int i = itemRow(item.name);
        if (i < 0)
            return fabFail(ctx, FAB_E_ADD_UNKNOWN, "unknown var \"%s\"\n", item.name);
        if (ctx.values[i])
            return fabFail(ctx, FAB_E_DEFINED, "\"%s\" is already defined\n", item.name);
        return copyItem(ctx, out, item);
    });
    if (rc != 0)
        return rc;
    // New items follow the copied ones in table order, not in the order of the command line. Fixed
    // rows are passed over because they are already set.
    for (int i = 0; i < kFabRows; ++i) {
        const FabRow& row = kFabTable[i];
        if (row.kind == FAB_ITEM && ctx.values[i] && row.set(ctx, out, row, ctx.values[i]) != 0)
            return kFabFail;
    }
    fabSeal(out);
    return 0;
}
