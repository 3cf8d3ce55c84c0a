// Ring lists, locale files and tones: one download, one parse into a cleared
// record of the fixed file's size, one whole write of that record.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "provfetch.h"
#include "voxhub_tones.h"
#include "xml_locale.h"
#include "xml_schema.h"

// The parse record is the file voxhub reads: the two layouts must agree.
static_assert(sizeof(XmlTonesRecord) == sizeof(TonesTable));
// Each field is pinned by offset as well as by total size, because swapping two fields of equal
// size would keep sizeof unchanged and still put values in the wrong place.
static_assert(offsetof(XmlToneRecord, d) == offsetof(ToneRecord, pattern));
static_assert(offsetof(XmlToneRecord, i4) == offsetof(ToneRecord, gain4));
static_assert(offsetof(XmlToneRecord, c1) == offsetof(ToneRecord, freq1));
static_assert(offsetof(XmlToneRecord, part) == offsetof(ToneRecord, part));
static_assert(offsetof(XmlTonePart, t) == offsetof(TonePart, duration));
static_assert(offsetof(XmlToneRecord, repeat) == offsetof(ToneRecord, repeat));
// convert allocates and writes the constant, not sizeof the record, so each constant has to equal
// the size of the record its table describes.
static_assert(sizeof(XmlRingListRecord) == kPfRingListSize);
static_assert(sizeof(XmlPhrasesRecord) == kPfDictionarySize);
static_assert(sizeof(XmlSelectListsRecord) == kPfKateSize);
static_assert(sizeof(XmlTonesRecord) == kPfTonesSize);

namespace {

// Holds the locale, a slash, the file name and the terminating null, so the longest name that
// passes has 255 characters.
constexpr size_t kRemoteNameBuffer = 256;

// Pairs a parse table with its record size; size serves both as the parser's buffer limit and as
// the exact length of the installed file.
struct FileKind {
    const XmlElement* table;
    size_t size;
};

const FileKind kRingList{XmlRingListObject, kPfRingListSize};
const FileKind kDictionary{XmlPhrasesObject, kPfDictionarySize};
const FileKind kKate{XmlSelectListsObject, kPfKateSize};
const FileKind kTones{XmlTonesObject, kPfTonesSize};

// Parses the downloaded file into image and installs it at result. A file
// that does not parse or cannot be installed leaves the installed one.
int convert(PfRun* run, const FileKind& k, const char* local, const char* result,
            XmlDeclaration* decl) {
    // The array starts uninitialised, and its bytes reach the disk only after the parse has
    // returned 0.
    std::unique_ptr<uint8_t[]> image(new uint8_t[k.size]);
    int rc = parseXmlFile(local, run->parse, k.table, image.get(), k.size, decl);
    // Removed before rc is looked at, so the download goes away on success and failure alike; the
    // log line below needs only its name.
    unlink(local);
    if (rc != 0) {
        pfLog(run, LOG_ERR, "Unable to convert %s: %s, %s kept\n", local,
              xmlParseError(run->parse), result);
        return PF_DL_FAILED;
    }
    // local arrives with the root already in front, while result does not, so the root is added
    // here.
    char path[512];
    int err = pfLocalPath(run, result, path, sizeof path) ? pfWriteFixedFile(path, image.get(), k.size)
                                                          : ENAMETOOLONG;
    if (err != 0) {
        pfLog(run, LOG_ERR, "Unable to open file %s for writing\n", result);
        return PF_DL_FAILED;
    }
    return PF_DL_DONE;
}

// Steps shared by the locale and tone files: the name in its 256-byte
// buffer, the request, the failure lines.
int fetchLocaleFile(PfRun* run, const char* locale, size_t localeMax, const char* file,
                    const char* local, const char* failure, const char* getting, int kind,
                    int* got) {
    *got = 0;
    char remote[kRemoteNameBuffer];
    // The precision stops the read at the field's size, so a locale that fills its field without a
    // terminating null is still handled. A locale of "xx" and "Mosk-font.dat" give
    // "xx/Mosk-font.dat".
    int n = std::snprintf(remote, sizeof remote, "%.*s/%s", static_cast<int>(strnlen(locale, localeMax)),
                          locale, file);
    // snprintf returns the length it wanted to write, so 256 already means a lost character. A cut
    // name is refused instead of being requested.
    if (n < 0 || static_cast<size_t>(n) >= sizeof remote) {
        pfLog(run, LOG_ERR, "%s", failure);
        return PF_DL_FAILED;
    }
    // path is built only to prove that it fits, since pfGetFile takes the name without the root.
    // Callers rely on this check when they build the same path again.
    char path[512];
    if (!pfLocalPath(run, local, path, sizeof path)) {
        pfLog(run, LOG_ERR, "%s", failure);
        return PF_DL_FAILED;
    }
    // getting is used as the format itself, so it must contain exactly one %s.
    pfLog(run, LOG_INFO, getting, remote);
    // A timeout is reported as PF_DL_FATAL and other failures as PF_DL_FAILED; in both cases got
    // stays 0 and the caller passes the code on.
    int status = pfGetFile(run, remote, local, kind);
    if (status == PF_TFTP_TIMEOUT)
        return PF_DL_FATAL;
    if (!pfDownloadDone(status)) {
        pfLog(run, LOG_ERR, "%s", failure);
        return PF_DL_FAILED;
    }
    pfLog(run, LOG_INFO, "TFTP Got file %s \n", remote);
    *got = 1;
    return PF_DL_DONE;
}

bool readUI(PfRun* run, UISettings* ui) {
    if (run->ops->getUI(run->ops->user, ui))
        return true;
    pfLog(run, LOG_ERR, "Unable to get UI settings\n");
    return false;
}

}  // namespace

// Joins root and path without adding a separator, so path must bring its own leading slash; a null
// root leaves path as it is. On false, out may hold a shortened path and must not be used.
bool pfLocalPath(const PfRun* run, const char* path, char* out, size_t size) {
    int n = std::snprintf(out, size, "%s%s", run->root ? run->root : "", path);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Returns 0 or an errno value. The data goes to a temporary file that is renamed over path at the
// end, so a reader sees either the old file or the complete new one.
int pfWriteFixedFile(const char* path, const void* data, size_t size) {
    // The result's folder may be on a fresh tmpfs (/var/etc after a boot).
    char dir[4096];
    std::snprintf(dir, sizeof dir, "%s", path);
    if (char* slash = std::strrchr(dir, '/'); slash && slash != dir) {
        *slash = '\0';
        // Only the last folder level is created, and finding it already there is the normal case.
        if (mkdir(dir, 0755) != 0 && errno != EEXIST)
            return errno;
    }
    char tmp[4096];
    // The temporary name sits in the target's own folder because rename cannot cross file systems.
    int n = std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp)
        return ENAMETOOLONG;
    // mkstemp fills in the X characters within tmp, so the later rename and unlink refer to the
    // file really created.
    int fd = mkstemp(tmp);
    if (fd < 0)
        return errno;
    int err = 0;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    while (left > 0 && err == 0) {
        // write may accept only part of the data: with 1000 bytes left and 600 taken, p moves on
        // by 600 and the next pass writes 400.
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO stands in; otherwise the loop could spin without
        // progress.
        if (w <= 0)
            err = w < 0 ? errno : EIO;
        else {
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    // Readers are other users (the GUI, voxhub): 0644.
    if (err == 0 && fchmod(fd, 0644) != 0)
        err = errno;
    // The data is flushed before the rename, so the final name is not given to contents still
    // waiting in memory.
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    // close runs even after an error so the descriptor is released, but the first error is the one
    // kept.
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp, path) != 0)
        err = errno;
    if (err != 0)
        unlink(tmp);
    return err;
}

uint32_t pfDictEncodingFor(uint32_t code) {
    // The parse stores UTF-16 files as UTF-8 too.
    return code == XML_ENC_UTF8 || code == XML_ENC_UTF16 ? 1 : 0;
}

namespace {

int convertText(const FileKind& k, const char* text, size_t length, void* image,
                XmlDeclaration* decl, char* why, size_t whyLen) {
    // The context's output stream is the null device, so converting text from memory prints
    // nothing there.
    FILE* quiet = std::fopen("/dev/null", "w");
    XmlParseContext* ctx = createXmlParseContext(nullptr, quiet);
    int rc = -1;
    if (ctx) {
        // rc stays -1 if there was no context; otherwise it is the parser's own result.
        rc = parseXmlText("text", text, length, ctx, k.table, image, k.size, decl);
        if (why && whyLen)
            std::snprintf(why, whyLen, "%s", rc == 0 ? "" : xmlParseError(ctx));
        releaseXmlParseContext(ctx);
    } else {
        // Without a parse nothing has touched image, so it is cleared to keep the caller's old
        // bytes from passing for a result.
        std::memset(image, 0, k.size);
        if (why && whyLen)
            std::snprintf(why, whyLen, "no parse context");
    }
    // Closed only after the context that was given this stream has been released.
    if (quiet)
        std::fclose(quiet);
    return rc;
}

}  // namespace

// image must have room for kPfRingListSize bytes, as no size is passed in; why may be null.
int pfConvertRingList(const char* text, size_t length, void* image, char* why, size_t whyLen) {
    return convertText(kRingList, text, length, image, nullptr, why, whyLen);
}

int pfConvertKate(const char* text, size_t length, void* image, char* why, size_t whyLen) {
    return convertText(kKate, text, length, image, nullptr, why, whyLen);
}

int pfConvertTones(const char* text, size_t length, void* image, char* why, size_t whyLen) {
    return convertText(kTones, text, length, image, nullptr, why, whyLen);
}

// encoding receives the parser's raw code even when the conversion fails; pfDictEncodingFor turns
// such a code into the 0 or 1 kept in the settings.
int pfConvertDictionary(const char* text, size_t length, void* image, uint32_t* encoding,
                        char* why, size_t whyLen) {
    XmlDeclaration decl{};
    int rc = convertText(kDictionary, text, length, image, &decl, why, whyLen);
    if (encoding)
        *encoding = decl.encoding;
    return rc;
}

// remote is used exactly as given, with no locale folder in front. pfGetFile gets the plain local
// name, convert the rooted one.
int fetchRingList(PfRun* run, const char* remote, const char* local, const char* result, int kind) {
    char path[512];
    pfLog(run, LOG_INFO, "TFTP Getting file %s \n", remote);
    if (!pfLocalPath(run, local, path, sizeof path)) {
        pfLog(run, LOG_ERR, "Unable to download dist ringlist file: %s\n", remote);
        return PF_DL_FAILED;
    }
    int status = pfGetFile(run, remote, local, kind);
    if (status == PF_TFTP_TIMEOUT)
        return PF_DL_FATAL;
    if (!pfDownloadDone(status)) {
        pfLog(run, LOG_ERR, "Unable to download dist ringlist file: %s\n", remote);
        return PF_DL_FAILED;
    }
    return convert(run, kRingList, path, result, nullptr);
}

int fetchDictionary(PfRun* run, int kind) {
    UISettings ui{};
    if (!readUI(run, &ui))
        return PF_DL_FAILED;
    int got = 0;
    const char* local = "/var/tmp/Mosk-dictionary.xml";
    int rc = fetchLocaleFile(run, ui.userLocaleName, sizeof ui.userLocaleName, "Mosk-dictionary.xml",
                             local, "Unable to download dictionary file\n",
                             "TFTP Getting file %s \n", kind, &got);
    if (!got)
        return rc;
    char path[512];
    // The result can be ignored: fetchLocaleFile has already built this path in a buffer of the
    // same 512 bytes.
    pfLocalPath(run, local, path, sizeof path);
    XmlDeclaration decl{};
    rc = convert(run, kDictionary, path, "/etc/Mosk-dictionary-new.bin", &decl);
    if (rc != PF_DL_DONE)
        return rc;
    // The encoding follows the dictionary that is now installed under the new name.
    if (readUI(run, &ui)) {
        // The settings were read again after the download, so storing them back does not restore
        // values from before it.
        ui.newDictEncoding = pfDictEncodingFor(decl.encoding);
        if (!run->ops->setUI(run->ops->user, &ui))
            pfLog(run, LOG_ERR, "Unable to set UI settings\n");
    }
    return rc;
}

// The remote name carries "utf-8" but the local one does not, and no declaration is collected, so
// the encoding setting is left alone.
int fetchKate(PfRun* run, int kind) {
    UISettings ui{};
    if (!readUI(run, &ui))
        return PF_DL_FAILED;
    int got = 0;
    const char* local = "/var/tmp/Mosk-kate.xml";
    int rc = fetchLocaleFile(run, ui.userLocaleName, sizeof ui.userLocaleName, "Mosk-kate.utf-8.xml",
                             local, "Unable to download kate file\n", "TFTP Getting file %s \n",
                             kind, &got);
    if (!got)
        return rc;
    char path[512];
    pfLocalPath(run, local, path, sizeof path);
    return convert(run, kKate, path, "/etc/Mosk-kate-new.bin", nullptr);
}

int fetchFont(PfRun* run, int kind) {
    UISettings ui{};
    if (!readUI(run, &ui))
        return PF_DL_FAILED;
    int got = 0;
    // Installed as downloaded: the TFTP daemon writes it beside its place and renames it.
    return fetchLocaleFile(run, ui.userLocaleName, sizeof ui.userLocaleName, "Mosk-font.dat",
                           "/etc/Mosk-font-new.dat", "Unable to download font file\n",
                           "TFTP Getting file %s \n", kind, &got);
}

// Uses the network locale, where the other locale files follow the user locale.
int fetchTones(PfRun* run, int kind) {
    UISettings ui{};
    if (!readUI(run, &ui))
        return PF_DL_FAILED;
    int got = 0;
    const char* local = "/var/tmp/Tarn-tones.xml";
    int rc = fetchLocaleFile(run, ui.networkLocaleName, sizeof ui.networkLocaleName,
                             "Tarn-tones.xml", local, "Unable to download tones file\n",
                             "TFTP Getting file %s\n", kind, &got);
    if (!got)
        return rc;
    char path[512];
    pfLocalPath(run, local, path, sizeof path);
    rc = convert(run, kTones, path, kTonesFilePath, nullptr);
    // The commit is sent only once the new file is in place. If it fails, that is logged and the
    // result remains PF_DL_DONE.
    if (rc == PF_DL_DONE && !run->ops->commit(run->ops->user, kPfTonesSubId))
        pfLog(run, LOG_ERR, "Unable to send the tones commit\n");
    return rc;
}
