#pragma once

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace HV::LogCompression {

// A rolled log file S ("<live>.<day>") and the numbered copies S.1 ... S.10
// that roll-overs without a compression left go to the day's gzip file, one
// gzip member per file. The day's gzip file comes in parts: S.gz, then
// S.2.gz, S.3.gz ..., a new part begun once the last one holds maxPartBytes,
// so that the folder's bound can remove old records a part at a time.
constexpr int kRolledCopies = 10;
constexpr std::uint64_t kMaxPartBytes = std::uint64_t{64} << 20;
// gzip levels: the usual one, and a faster one (about 1.6 times as fast on
// log text, files about twice as large) for a flood's roll-overs, which must
// keep up with what is logged.
constexpr int kUsualLevel = 6;
constexpr int kFastLevel = 3;

struct Options {
    // Guards the rolled files' names against a roll-over that renames them:
    // held while they are opened and while they are removed, not while they
    // are read.
    std::mutex* names = nullptr;
    int level = kUsualLevel;
    std::uint64_t maxPartBytes = kMaxPartBytes;
    // Called once the rolled files are open (names held), and after each
    // member written, with the bytes its gzip part grew by.
    std::function<void()> opened;
    std::function<void(std::uint64_t added)> compressed;
    // The gzip part takes the last write time of the newest file compressed
    // into it, when later than its own: for the files of a program that ended.
    bool keepTimes = false;
    // When given, the number of the last part of the rolled file known to
    // exist (or to have existed: the folder's bound may remove any): the
    // parts are found from it by their names, never by listing the folder
    // (see gzipPart); set to the part each member goes to. 0: unknown.
    unsigned long* lastPart = nullptr;
};

// The gzip part the next member of rolledFile goes to: the highest-numbered
// part there is, or the next one once it holds maxPartBytes; S.gz when there
// is none. With lastPart (at least 1), the parts are looked for by name from
// that one up, and a part that is gone is taken again, so that a member never
// goes below its file's last part: no listing of the folder. Without it
// (0), the folder is listed.
std::string gzipPart(const std::string& rolledFile, std::uint64_t maxPartBytes = kMaxPartBytes,
                     unsigned long lastPart = 0);
// The rolled file whose parts gzipName is one of, and which part it is (1
// for S.gz); empty and 0 for any other name.
std::string rolledFileOf(const std::string& gzipName);
unsigned long partOf(const std::string& gzipName);

// Appends the copies of rolledFile, older first, then rolledFile itself to
// the gzip parts, each file as one gzip member, and deletes each once it is
// compressed. A gzip part is locked while a member is written (a compression
// waits for another one of the same part), and a marker
// "<gzip part>.<its size before>.part" lies beside it: should the process end
// before the member is complete, finishCutShort() cuts it off, and the rolled
// file, still there, is compressed again. False when nothing was compressed.
bool compressRolled(const std::string& rolledFile, const Options& options = Options());

// Completes in folder every compression whose process ended before it did:
// the gzip part is cut back to its size before, and the rolled files still
// there are compressed again. A compression under way (its gzip part locked)
// is left alone.
void finishCutShort(const boost::filesystem::path& folder);

// Whether name is such a marker; it guards gzipName, which was sizeBefore
// bytes long before the member.
bool isMarker(const std::string& name, std::string* gzipName = nullptr, off_t* sizeBefore = nullptr);

} // namespace HV::LogCompression
