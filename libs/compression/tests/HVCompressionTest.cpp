#include "HVCompression.h"
#include "HVZipDirectory.h"

#include "HVPlatform.h"
#include "HVTestChildProcess.h"
#include "Linux/HVPlatformImpl.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;
namespace Compression = HV::Compression;

namespace {

fs::path makePrivateFolder(const std::string& prefix)
{
    std::string name = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(name.data()))
        throw std::runtime_error("mkdtemp failed");
    return name;
}

// The temporary folder of the library (TMPDIR, read at its first use) is a
// private one, so that the tests can see what unpacking leaves there.
class PrivateTmpDir : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_folder = makePrivateFolder("hv-compression-tmp");
        ::setenv("TMPDIR", m_folder.c_str(), 1);
        ASSERT_EQ(tempDir(), m_folder);
    }
    void TearDown() override
    {
        boost::system::error_code error;
        fs::remove_all(m_folder, error);
    }

private:
    fs::path m_folder;
};

const auto* const g_tmpDir = ::testing::AddGlobalTestEnvironment(new PrivateTmpDir);

class CompressionTest : public ::testing::Test {
protected:
    CompressionTest() : m_root(makePrivateFolder("hv-compression-test")) {}
    ~CompressionTest() override
    {
        boost::system::error_code error;
        fs::remove_all(m_root, error);
    }

    const fs::path& root() const { return m_root; }

    static void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << text;
    }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Paths of every entry below folder, relative to it ("/" after folders).
    static std::set<std::string> tree(const fs::path& folder)
    {
        std::set<std::string> entries;
        for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
            std::string relative = it->path().string().substr(folder.string().size() + 1);
            entries.insert(fs::is_directory(it->path()) ? relative + "/" : relative);
        }
        return entries;
    }
    // No "hv-temp-" folder of unpacking is left in the temporary folder.
    static bool tempDirIsEmpty()
    {
        for (fs::directory_iterator it(tempDir()), end; it != end; ++it) {
            if (it->path().filename().string().rfind("hv-temp-", 0) == 0)
                return false;
        }
        return true;
    }

    // root/a/report with names that need care on a command line.
    fs::path makeReport()
    {
        const fs::path report = root() / "a" / "report";
        write(report / "name with spaces.txt", "spaces\n");
        write(report / "sub dir" / "data.bin", std::string("\0\1\2binary", 9));
        write(report / "-dash.txt", "dash\n");
        write(report / "quote\"and$dollar.txt", "odd\n");
        fs::create_directories(report / "empty");
        return report;
    }

    // tree() of a folder that makeReport()'s report was unpacked into.
    static std::set<std::string> reportTree()
    {
        return {"report/",         "report/name with spaces.txt", "report/sub dir/",    "report/sub dir/data.bin",
                "report/-dash.txt", "report/quote\"and$dollar.txt", "report/empty/"};
    }

private:
    fs::path m_root;
};

} // namespace

TEST_F(CompressionTest, PacksListsAndUnpacksAFolder)
{
    const fs::path report = makeReport();
    const fs::path archive = root() / "archive with space.zip";
    ASSERT_TRUE(Compression::pack(report, archive));
    ASSERT_TRUE(fs::is_regular_file(archive));

    const fs::path listing = root() / "list.txt";
    write(listing, std::string(10000, '#'));
    ASSERT_TRUE(Compression::listContent(archive, listing));
    const std::string list = read(listing);
    EXPECT_EQ(list.find('#'), std::string::npos) << "the listing replaces the file";
    for (const char* name : {"report/name with spaces.txt", "report/sub dir/data.bin", "report/-dash.txt",
                             "report/quote\"and$dollar.txt", "report/empty/"})
        EXPECT_NE(list.find(name), std::string::npos) << name << " in\n" << list;
    EXPECT_NE(list.find("---------"), std::string::npos);

    const fs::path target = root() / "target";
    ASSERT_TRUE(Compression::unpack(archive, target));
    EXPECT_EQ(tree(target), reportTree());
    EXPECT_EQ(read(target / "report" / "sub dir" / "data.bin"), std::string("\0\1\2binary", 9));
    EXPECT_EQ(read(target / "report" / "name with spaces.txt"), "spaces\n");
    EXPECT_TRUE(tempDirIsEmpty());
}

// A link in the folder packed is packed as the link (the name it holds),
// never as what it leads to: no file or folder of the user elsewhere gets in.
TEST_F(CompressionTest, PackingNeverFollowsALink)
{
    const fs::path report = makeReport();
    const fs::path elsewhere = root() / "elsewhere";
    write(elsewhere / "secret", std::string(1800, 's'));
    fs::create_symlink(elsewhere / "secret", report / "file-link");
    fs::create_symlink(elsewhere, report / "folder-link");
    const fs::path archive = root() / "report.zip";
    ASSERT_TRUE(Compression::pack(report, archive));

    std::vector<Compression::ZipEntry> entries;
    std::string error;
    ASSERT_TRUE(Compression::readZipDirectory(archive, entries, error)) << error;
    std::map<std::string, const Compression::ZipEntry*> byName;
    for (const Compression::ZipEntry& entry : entries)
        byName[entry.name] = &entry;
    for (const char* link : {"report/file-link", "report/folder-link"}) {
        ASSERT_EQ(byName.count(link), 1u) << link;
        EXPECT_TRUE(S_ISLNK(byName[link]->unixMode())) << link;
    }
    EXPECT_EQ(byName["report/file-link"]->size, (elsewhere / "secret").string().size());
    for (const auto& [name, entry] : byName)
        EXPECT_NE(name.rfind("report/folder-link/", 0), 0u) << name;
}

TEST_F(CompressionTest, UnpackIntoAnExistingFolderReplacesAndKeeps)
{
    const fs::path report = makeReport();
    const fs::path archive = root() / "report.zip";
    ASSERT_TRUE(Compression::pack(report, archive));
    const fs::path target = root() / "target";
    write(target / "report" / "name with spaces.txt", "older and longer content\n");
    write(target / "report" / "extra.txt", "kept\n");

    ASSERT_TRUE(Compression::unpack(archive, target));
    EXPECT_EQ(read(target / "report" / "name with spaces.txt"), "spaces\n");
    EXPECT_EQ(read(target / "report" / "extra.txt"), "kept\n");
    EXPECT_TRUE(tempDirIsEmpty());
}

TEST_F(CompressionTest, RelativeTargetAndBareSourceFollowTheFolders)
{
    const fs::path report = makeReport();
    ASSERT_TRUE(Compression::pack(report, "relative.zip"));
    EXPECT_TRUE(fs::is_regular_file(report.parent_path() / "relative.zip"));

    const fs::path saved = fs::current_path();
    fs::current_path(report.parent_path());
    const bool packed = Compression::pack("report", root() / "bare.zip");
    fs::current_path(saved);
    ASSERT_TRUE(packed);
    ASSERT_TRUE(Compression::unpack(root() / "bare.zip", root() / "bare"));
    EXPECT_TRUE(fs::is_regular_file(root() / "bare" / "report" / "-dash.txt"));
}

TEST_F(CompressionTest, ArchiveThatIsNotAZipFailsEveryStep)
{
    const fs::path archive = root() / "not-a.zip";
    write(archive, "this is plain text, not an archive\n");
    const fs::path target = root() / "target";
    EXPECT_FALSE(Compression::unpack(archive, target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(tempDirIsEmpty());

    const fs::path listing = root() / "list.txt";
    write(listing, "an older listing\n");
    EXPECT_FALSE(Compression::listContent(archive, listing));
    EXPECT_FALSE(fs::exists(listing)) << "no listing is left behind";

    EXPECT_FALSE(Compression::unpack(root() / "missing.zip", target));
    EXPECT_FALSE(Compression::pack(root() / "missing-folder", root() / "out.zip"));
    EXPECT_FALSE(fs::exists(root() / "out.zip"));
}

TEST_F(CompressionTest, UnpackIntoAFolderWithoutParentFailsAndCleansUp)
{
    const fs::path archive = root() / "report.zip";
    ASSERT_TRUE(Compression::pack(makeReport(), archive));
    EXPECT_FALSE(Compression::unpack(archive, root() / "no-parent" / "target"));
    EXPECT_FALSE(fs::exists(root() / "no-parent"));
    EXPECT_TRUE(tempDirIsEmpty());
}

TEST_F(CompressionTest, ProgramsComeFromPathOnly)
{
    const fs::path report = makeReport();
    const fs::path archive = root() / "report.zip";
    ASSERT_TRUE(Compression::pack(report, archive));

    // A "zip" in the current folder is never run, and PATH holds none.
    const fs::path fakeBin = root() / "fake";
    write(fakeBin / "zip", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
    write(fakeBin / "unzip", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
    fs::permissions(fakeBin / "zip", fs::owner_all);
    fs::permissions(fakeBin / "unzip", fs::owner_all);
    const fs::path emptyBin = root() / "empty-bin";
    fs::create_directory(emptyBin);

    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    const fs::path savedFolder = fs::current_path();
    fs::current_path(fakeBin);
    ::setenv("PATH", ("." + std::string(":") + emptyBin.string()).c_str(), 1);
    const bool packed = Compression::pack(report, root() / "other.zip");
    const bool unpacked = Compression::unpack(archive, root() / "target");
    const bool listed = Compression::listContent(archive, root() / "list.txt");
    ::setenv("PATH", savedPath.c_str(), 1);
    fs::current_path(savedFolder);

    EXPECT_FALSE(packed);
    EXPECT_FALSE(unpacked);
    EXPECT_FALSE(listed);
    EXPECT_FALSE(fs::exists(fakeBin / "ran"));
    EXPECT_FALSE(fs::exists(root() / "other.zip"));
    EXPECT_TRUE(tempDirIsEmpty());
}

namespace {

// Set in the run of HelpersNeverHaveATerminal under a terminal: the folder
// where its stand-in helpers write what they see.
constexpr const char* kHelperReportsVariable = "HV_TEST_HELPER_REPORTS";

} // namespace

// The operations run from a program that has a controlling terminal, its
// standard input: zip and unzip see neither, so that they can never prompt on
// it, nor be stopped by it when the program runs in the background.
TEST_F(CompressionTest, HelpersNeverHaveATerminal)
{
    if (const char* const reports = std::getenv(kHelperReportsVariable)) {
        const int terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0) << "no controlling terminal";
        ::close(terminal);
        ASSERT_TRUE(::isatty(0));
        const fs::path report = makeReport();
        const fs::path archive = root() / "report.zip";
        ASSERT_TRUE(Compression::pack(report, archive));
        const fs::path bin = root() / "bin";
        for (const char* name : {"zip", "unzip"}) {
            write(bin / name, "#!/bin/sh\n" + HV::Test::helperTerminalReport() + " >> '" + reports + "/" + name + "'\n");
            fs::permissions(bin / name, fs::owner_all);
        }
        const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
        // What they make of it does not matter here.
        Compression::pack(report, root() / "other.zip");
        Compression::listContent(archive, root() / "list.txt");
        Compression::unpack(archive, root() / "target");
        ::setenv("PATH", savedPath.c_str(), 1);
        return;
    }
    const fs::path reports = root() / "reports";
    fs::create_directory(reports);
    HV::Test::ChildOptions options;
    options.argv = {fs::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=CompressionTest.HelpersNeverHaveATerminal"};
    options.environment[kHelperReportsVariable] = reports.string();
    const HV::Test::CommandOutcome run = HV::Test::runUnderTerminal(options, std::chrono::seconds(60));
    ASSERT_EQ(run.exitStatus, 0) << run.error << run.output;
    const std::string seen = std::string(HV::Test::kHelperWithoutTerminal) + "\n";
    EXPECT_EQ(read(reports / "zip"), seen);
    // Listing, decompressing to a pipe, extracting.
    EXPECT_EQ(read(reports / "unzip"), seen + seen + seen);
}

namespace {

// Runs a program of PATH to its end; true when it exits with code 0.
bool runTool(const std::vector<std::string>& argv, const fs::path& workingDir = {})
{
    int exitCode = -1;
    return runProcess(argv, {}, workingDir, &exitCode) == 0 && exitCode == 0;
}

// One archive entry for makeArchive: kind "file" (content), "program" (mode
// 06777), "shared" (mode 0666), "folder" (mode 0777), "zeros" (content: how
// many zero bytes, compressed), "link" (content: its target), "fifo",
// "device", "dos" (a file with MS-DOS attributes), "nul" (a file whose name
// has a NUL byte where it shows "|"), "encrypted" (a file whose flags say it
// is encrypted, in its header and in the directory), "unicode" (a file whose
// Unicode path fields, which unzip prefers to its name, hold the lines of
// content), or "short-unicode" (a file with a Unicode path field too short for
// its own header).
struct Entry {
    std::string kind;
    std::string name;
    std::string content;
};

// Writes each archive with its entries, all in one run of python's zipfile,
// which stores names and types exactly as given.
bool makeArchives(const std::vector<std::pair<fs::path, std::vector<Entry>>>& archives)
{
    const char* const script = R"(
import stat, struct, sys, zipfile, zlib
types = {'file': stat.S_IFREG | 0o644, 'program': stat.S_IFREG | 0o6777, 'shared': stat.S_IFREG | 0o666,
         'folder': stat.S_IFDIR | 0o777, 'zeros': stat.S_IFREG | 0o644, 'unicode': stat.S_IFREG | 0o644,
         'short-unicode': stat.S_IFREG | 0o644, 'link': stat.S_IFLNK | 0o777, 'fifo': stat.S_IFIFO | 0o644,
         'device': stat.S_IFCHR | 0o644, 'dos': 0, 'nul': stat.S_IFREG | 0o644, 'encrypted': stat.S_IFREG | 0o644}
args = sys.argv[1:]
while args:
    count = int(args[1])
    encrypted = []
    with zipfile.ZipFile(args[0], 'w') as archive:
        for i in range(2, 2 + 3 * count, 3):
            kind, name, content = args[i:i + 3]
            info = zipfile.ZipInfo(name)
            info.create_system = 0 if kind == 'dos' else 3
            info.external_attr = types[kind] << 16
            if kind == 'unicode':
                crc = zlib.crc32(name.encode())
                info.extra = b''.join(struct.pack('<HHBI', 0x7075, 5 + len(path), 1, crc) + path
                                      for path in (line.encode() for line in content.split('\n')))
                content = 'x'
            elif kind == 'short-unicode':
                info.extra = struct.pack('<HHBI', 0x7075, 4, 1, 0)[:8]
            elif kind == 'zeros':
                info.compress_type = zipfile.ZIP_DEFLATED
                content = bytes(int(content))
            archive.writestr(info, content)
            if kind == 'encrypted':
                # The directory is written at the end, from info.
                info.flag_bits |= 1
                encrypted.append(info.header_offset)
    with open(args[0], 'r+b') as data:
        for at in encrypted:
            data.seek(at + 6)
            flags = data.read(1)[0] | 1
            data.seek(at + 6)
            data.write(bytes([flags]))
    nul = [args[i + 1] for i in range(2, 2 + 3 * count, 3) if args[i] == 'nul']
    if nul:
        data = open(args[0], 'rb').read()
        for name in nul:
            data = data.replace(name.encode(), name.replace('|', '\0').encode())
        open(args[0], 'wb').write(data)
    args = args[2 + 3 * count:]
)";
    std::vector<std::string> argv{"python3", "-c", script};
    for (const auto& [archive, entries] : archives) {
        argv.push_back(archive.string());
        argv.push_back(std::to_string(entries.size()));
        for (const Entry& entry : entries) {
            argv.push_back(entry.kind);
            argv.push_back(entry.name);
            argv.push_back(entry.content);
        }
    }
    return runTool(argv);
}

// Rewrites the file with every occurrence of from replaced by to (same length).
void replaceBytes(const fs::path& file, const std::string& from, const std::string& to)
{
    std::string bytes;
    {
        std::ifstream in(file.string(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
        bytes.replace(at, from.size(), to);
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace

TEST_F(CompressionTest, HostileEntriesAreRefusedBeforeAnythingIsWritten)
{
    const fs::path outside = root() / "outside";
    const fs::path outsideFile = outside / "profile";
    write(outsideFile, "the user's own\n");
    const struct {
        const char* what;
        std::vector<Entry> entries;
    } cases[] = {
        {"link to a file outside", {{"file", "HalvoSoftphone", "program"}, {"link", "filelist.txt", outsideFile.string()}}},
        {"link to a folder outside", {{"link", "plugins", outside.string()}, {"file", "plugins/evil.txt", "x"}}},
        {"parent entry", {{"file", "ok.txt", "x"}, {"file", "../evil.txt", "x"}}},
        {"parent inside a name", {{"file", "a/../../evil.txt", "x"}}},
        {"parent with backslashes", {{"file", "..\\evil.txt", "x"}}},
        {"absolute entry", {{"file", (outside / "evil.txt").string(), "x"}}},
        {"pipe", {{"fifo", "pipe", ""}}},
        {"device", {{"device", "null", ""}}},
        {"parent in the Unicode name", {{"unicode", "ok.txt", "../evil.txt"}}},
        // unzip takes the last Unicode name it accepts.
        {"parent in the last Unicode name", {{"unicode", "ok.txt", "fine.txt\n../evil.txt"}}},
        // unzip reads a name past the end of such a field.
        {"Unicode name field too short", {{"short-unicode", "ok.txt", "x"}}},
        // unzip ends a name at its first NUL byte: "a/..".
        {"parent before a NUL byte", {{"nul", "a/..|/b.txt", "x"}}},
        // unzip would ask for a password on the terminal and wait.
        {"encrypted entry",
         {{"file", "HalvoSoftphone", "program"}, {"encrypted", "filelist.txt", "more than a password check's 12 bytes"}}},
    };
    std::vector<std::pair<fs::path, std::vector<Entry>>> archives;
    for (const auto& entry : cases)
        archives.emplace_back(root() / ("hostile-" + std::to_string(archives.size()) + ".zip"), entry.entries);
    ASSERT_TRUE(makeArchives(archives));
    for (std::size_t i = 0; i < archives.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const fs::path& archive = archives[i].first;
        const fs::path target = root() / "target";
        EXPECT_FALSE(Compression::checkEntries(archive));
        EXPECT_FALSE(Compression::unpack(archive, target));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_EQ(read(outsideFile), "the user's own\n");
        EXPECT_EQ(tree(outside), std::set<std::string>{"profile"});
        EXPECT_FALSE(fs::exists(tempDir() / "evil.txt"));
        EXPECT_FALSE(fs::exists(root() / "evil.txt"));
        EXPECT_TRUE(tempDirIsEmpty());
    }
}

TEST_F(CompressionTest, WellFormedArchiveLayoutsUnpack)
{
    const fs::path report = makeReport();
    const fs::path plain = root() / "plain.zip";
    ASSERT_TRUE(Compression::pack(report, plain));
    const fs::path zip64 = root() / "zip64.zip";
    ASSERT_TRUE(runTool({"zip", "-q", "-r", "-fz", zip64.string(), "report"}, report.parent_path()));
    const fs::path commented = root() / "commented.zip";
    fs::copy_file(plain, commented);
    ASSERT_TRUE(runTool({"python3", "-c",
                         "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'a') as z: z.comment = b'archive notes'",
                         commented.string()}));

    for (const fs::path& archive : {plain, zip64, commented}) {
        SCOPED_TRACE(archive.filename().string());
        const fs::path target = root() / ("target-" + archive.stem().string());
        EXPECT_TRUE(Compression::checkEntries(archive));
        ASSERT_TRUE(Compression::unpack(archive, target));
        EXPECT_EQ(tree(target), reportTree());
        EXPECT_EQ(read(target / "report" / "sub dir" / "data.bin"), std::string("\0\1\2binary", 9));
    }
    EXPECT_TRUE(tempDirIsEmpty());
}

TEST_F(CompressionTest, NothingIsWrittenThroughALinkInTheTarget)
{
    const fs::path archive = root() / "report.zip";
    ASSERT_TRUE(Compression::pack(makeReport(), archive));
    const fs::path outside = root() / "outside";
    const fs::path outsideFile = outside / "profile";
    write(outsideFile, "the user's own\n");

    // A file of the target that is a link is replaced by a new file.
    const fs::path target = root() / "target";
    fs::create_directories(target / "report");
    fs::create_symlink(outsideFile, target / "report" / "-dash.txt");
    ASSERT_TRUE(Compression::unpack(archive, target));
    EXPECT_FALSE(fs::is_symlink(target / "report" / "-dash.txt"));
    EXPECT_EQ(read(target / "report" / "-dash.txt"), "dash\n");

    fs::create_symlink(outsideFile, target / "filelist.txt");
    ASSERT_TRUE(Compression::listContent(archive, target / "filelist.txt"));
    EXPECT_FALSE(fs::is_symlink(target / "filelist.txt"));
    EXPECT_NE(read(target / "filelist.txt").find("report/-dash.txt"), std::string::npos);
    EXPECT_EQ(read(outsideFile), "the user's own\n");

    // A target, or a folder in it, that is a link is refused.
    const fs::path linked = root() / "linked";
    fs::create_directory_symlink(outside, linked);
    EXPECT_FALSE(Compression::unpack(archive, linked));
    const fs::path inner = root() / "inner";
    fs::create_directory(inner);
    fs::create_directory_symlink(outside, inner / "report");
    EXPECT_FALSE(Compression::unpack(archive, inner));
    EXPECT_EQ(tree(outside), std::set<std::string>{"profile"});
    EXPECT_EQ(read(outsideFile), "the user's own\n");
    EXPECT_TRUE(tempDirIsEmpty());
}

namespace {

// Makes every entry of the archive (python's zipfile layout: no data
// descriptors, no extra fields) declare size once unpacked, in its local
// header and in the central directory, whatever its data holds.
void declareSizes(const fs::path& file, std::uint32_t size)
{
    std::string bytes;
    {
        std::ifstream in(file.string(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto put = [&bytes, size](std::size_t at) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    };
    for (const auto& [signature, offset] : {std::pair<std::string, std::size_t>("PK\x03\x04", 22), {"PK\x01\x02", 24}}) {
        for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4))
            put(at + offset);
    }
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << bytes;
}

// A ZIP64 archive with two central directories of one entry each: a decoy
// that names a plain file, and one that unzip reads, which names a link to
// target. "moved": the ZIP64 end record gives the decoy's offset, and the
// directory that ends where that record begins is the other one; "ignored":
// the classic end record disagrees with the ZIP64 one, so unzip ignores its
// locator and reads the other directory.
bool makeDecoyArchive(const fs::path& archive, const std::string& variant, const fs::path& target)
{
    const char* const script = R"(
import struct, sys, zlib
path, variant, target = sys.argv[1:4]
def local(name, data):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 10, 0, 0, 0, 0x21, zlib.crc32(data), len(data), len(data),
                       len(name), 0) + name + data
def central(name, data, mode, offset):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x031e, 10, 0, 0, 0, 0x21, zlib.crc32(data), len(data),
                       len(data), len(name), 0, 0, 0, 0, mode << 16, offset) + name
link, plain = (b'evil', target.encode()), (b'safe', b'harmless')
moved = variant == 'moved'
out = bytes(100) if moved else b''
linkAt = len(out); out += local(*link)
plainAt = len(out); out += local(*plain)
decoy = central(*plain, 0o100644, plainAt)
# unzip moves every offset by the bytes it finds before the directory it reads.
real = central(*link, 0o120777, linkAt - (len(decoy) if moved else 0))
decoyAt = len(out); out += decoy
realAt = len(out); out += real
recordAt = len(out)
out += struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 0x031e, 45, 0, 0, 1, 1, len(decoy), decoyAt)
out += struct.pack('<IIQI', 0x07064b50, 0, recordAt, 1)
if moved:
    out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
else:
    out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(real) + 76, realAt, 0)
open(path, 'wb').write(out)
)";
    return runTool({"python3", "-c", script, archive.string(), variant, target.string()});
}

} // namespace

TEST_F(CompressionTest, TheCheckReadsTheDirectoryThatUnzipReads)
{
    const fs::path outside = root() / "outside";
    const fs::path outsideFile = outside / "profile";
    write(outsideFile, "the user's own\n");
    for (const char* variant : {"moved", "ignored"}) {
        SCOPED_TRACE(variant);
        const fs::path archive = root() / (std::string(variant) + ".zip");
        ASSERT_TRUE(makeDecoyArchive(archive, variant, outsideFile));
        const fs::path target = root() / "target";
        EXPECT_FALSE(Compression::checkEntries(archive));
        EXPECT_FALSE(Compression::unpack(archive, target));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_EQ(read(outsideFile), "the user's own\n");
        EXPECT_TRUE(tempDirIsEmpty());
    }
}

TEST_F(CompressionTest, WhatUnzipWritesUnderAnotherNameIsRefusedAfterUnpacking)
{
    // unzip turns the MS-DOS name "caf\x82" into the Latin-1 "caf\xe9": a name
    // the archive does not hold, which only the check after unpacking sees.
    const fs::path archive = root() / "dos.zip";
    ASSERT_TRUE(makeArchives({{archive, {{"dos", "cafX.txt", "x"}}}}));
    replaceBytes(archive, "cafX.txt", "caf\x82.txt");
    const fs::path target = root() / "target";
    EXPECT_TRUE(Compression::checkEntries(archive));
    EXPECT_FALSE(Compression::unpack(archive, target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(tempDirIsEmpty());
}

TEST_F(CompressionTest, AnArchiveMayUnpackToNoMoreThanTheBound)
{
    const auto kHalfBound = static_cast<std::uint32_t>(Compression::kMaxUnpackedBytes / 2);
    const struct {
        const char* what;
        std::vector<Entry> entries;
        std::uint32_t declared;
        bool unpacks;
    } cases[] = {
        {"the bound in all", {{"zeros", "a", "1"}, {"zeros", "b", "1"}}, kHalfBound, true},
        {"past the bound in all", {{"zeros", "a", "1"}, {"zeros", "b", "1"}}, kHalfBound + 1, false},
        // Sizes written in an archive can lie.
        {"more data than declared", {{"zeros", "zeros", std::to_string(2 << 20)}}, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path archive = root() / "sized.zip";
        fs::remove(archive);
        ASSERT_TRUE(makeArchives({{archive, c.entries}}));
        declareSizes(archive, c.declared);
        const fs::path target = root() / "target";
        EXPECT_EQ(Compression::unpack(archive, target), c.unpacks);
        EXPECT_EQ(fs::exists(target), c.unpacks);
        EXPECT_TRUE(tempDirIsEmpty());
        fs::remove_all(target);
    }
}

TEST_F(CompressionTest, InstalledModesAreNeverWritableByOthersWhateverTheArchiveAndTheUmask)
{
    const fs::path archive = root() / "modes.zip";
    ASSERT_TRUE(makeArchives({{archive,
                               {{"folder", "bin/", ""},
                                {"program", "bin/program", "#!/bin/sh\n"},
                                {"shared", "bin/data.txt", "data\n"}}}}));
    for (const mode_t mask : {mode_t(0), mode_t(077)}) {
        SCOPED_TRACE(mask);
        const fs::path target = root() / ("target-" + std::to_string(mask));
        const mode_t saved = ::umask(mask);
        const bool unpacked = Compression::unpack(archive, target);
        const bool listed = Compression::listContent(archive, target / "filelist.txt");
        ::umask(saved);
        ASSERT_TRUE(unpacked);
        ASSERT_TRUE(listed);
        const auto mode = [&](const char* relative) {
            struct stat status {};
            ::lstat((target / relative).c_str(), &status);
            return status.st_mode & 07777;
        };
        EXPECT_EQ(mode(""), 0755u);
        EXPECT_EQ(mode("bin"), 0755u);
        EXPECT_EQ(mode("bin/program"), 0755u);
        EXPECT_EQ(mode("bin/data.txt"), 0644u);
        EXPECT_EQ(mode("filelist.txt"), 0644u);
    }
}
