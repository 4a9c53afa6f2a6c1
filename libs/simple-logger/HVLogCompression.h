#pragma once

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <mutex>
#include <string>

namespace HV::LogCompression {

// A rolled log file S ("<live>.<day>") and the numbered copies S.1 ... S.10
// that roll-overs without a compression left go to S.gz, one gzip member per
// compression.
constexpr int kRolledCopies = 10;
// gzip levels: the usual one, and a faster one (about 1.6 times as fast on
// log text, files about twice as large) for a flood's roll-overs, which must
// keep up with what is logged.
constexpr int kUsualLevel = 6;
constexpr int kFastLevel = 3;

// Appends the copies of rolledFile, older first, then rolledFile itself to
// rolledFile + ".gz" as one gzip member, and deletes those that reached it
// whole. While the member is written the gzip file is locked, and a marker
// "<gzip file>.<its size before>.part" lies beside it: should the process end
// before the member is complete, finishCutShort() completes it. False when
// nothing was compressed (the rolled files stay). names, when given, guards
// the rolled files' names against a roll-over that renames them: it is held
// while they are opened and while they are removed, not while they are read.
bool compressRolled(const std::string& rolledFile, std::mutex* names = nullptr, int level = kUsualLevel);

// Completes in folder every compression whose process ended before it did:
// the gzip file is cut back to its size before, and the rolled files still
// there are compressed again. A compression under way (its gzip file locked)
// is left alone.
void finishCutShort(const boost::filesystem::path& folder);

// Whether name is such a marker; it guards gzipName, which was sizeBefore
// bytes long before the member.
bool isMarker(const std::string& name, std::string* gzipName = nullptr, off_t* sizeBefore = nullptr);

} // namespace HV::LogCompression
