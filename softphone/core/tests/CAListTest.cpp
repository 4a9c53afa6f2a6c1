// The root certificate file: PEM blocks, the system bundle as its source, and
// the file's life in a process.

#include "HVCAList.h"
#include "HVTestChild.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string readFile(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string pemOf(const std::vector<unsigned char>& der, const boost::filesystem::path& path)
{
    boost::filesystem::remove(path);
    {
        HV::CAList list(path);
        list.add(der.data(), der.size());
    }
    return readFile(path);
}

// A self-signed certificate (DER) with its own fresh key.
std::vector<unsigned char> makeCertificate(const std::string& name)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(certificate.get(), subject);
    X509_set_pubkey(certificate.get(), key.get());
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate.get(), &der);
    std::vector<unsigned char> bytes(der, der + size);
    OPENSSL_free(der);
    return bytes;
}

// The DER bytes of every certificate in a PEM file, in order.
std::vector<std::vector<unsigned char>> certificatesIn(const boost::filesystem::path& path)
{
    std::vector<std::vector<unsigned char>> found;
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.string().c_str(), "r"), &BIO_free);
    while (in) {
        X509* certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
        if (!certificate)
            break;
        unsigned char* der = nullptr;
        const int size = i2d_X509(certificate, &der);
        found.emplace_back(der, der + size);
        OPENSSL_free(der);
        X509_free(certificate);
    }
    return found;
}

std::string pemBlock(const std::vector<unsigned char>& der)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    const unsigned char* bytes = der.data();
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    PEM_write_bio_X509(out.get(), certificate);
    X509_free(certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

class CAListTest : public ::testing::Test {
protected:
    // Each test starts without the root-certificate variables of the
    // environment that runs it; they come back afterwards.
    CAListTest()
        : m_folder(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("hv-calist-%%%%%%%%"))
    {
        boost::filesystem::create_directories(m_folder);
        for (const char* name : kVariables) {
            if (const char* value = std::getenv(name))
                m_saved.emplace_back(name, value);
            ::unsetenv(name);
        }
    }
    ~CAListTest() override
    {
        for (const char* name : kVariables)
            ::unsetenv(name);
        for (const auto& [name, value] : m_saved)
            ::setenv(name.c_str(), value.c_str(), 1);
        boost::filesystem::remove_all(m_folder);
    }

    static constexpr const char* kVariables[] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
    boost::filesystem::path m_folder;
    std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST_F(CAListTest, BlocksBreakBase64After64CharactersAndPadTheLastLine)
{
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    const boost::filesystem::path file = m_folder / "one.pem";
    EXPECT_EQ(pemOf({0xff}, file), begin + "/w==\n" + end);
    EXPECT_EQ(pemOf({0xfb, 0xff}, file), begin + "+/8=\n" + end);
    EXPECT_EQ(pemOf(std::vector<unsigned char>(48, 0), file), begin + std::string(64, 'A') + "\n" + end);
    EXPECT_EQ(pemOf(std::vector<unsigned char>(49, 0), file), begin + std::string(64, 'A') + "\nAA==\n" + end);
    EXPECT_EQ(pemOf({}, file), begin + "\n" + end);
}

TEST_F(CAListTest, BundleCertificatesAreWrittenInOrder)
{
    const std::vector<unsigned char> first = makeCertificate("first root");
    const std::vector<unsigned char> second = makeCertificate("second root");
    const boost::filesystem::path bundle = m_folder / "bundle.crt";
    {
        std::ofstream out(bundle.string());
        out << "# a comment line\n"
            << pemBlock(first) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
            << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" // no certificate inside
            << pemBlock(second);
    }
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    const boost::filesystem::path file = m_folder / "calist.cert";
    HV::Util::retrieveRootCACertificates(file);
    const std::vector<std::vector<unsigned char>> written = certificatesIn(file);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], first);
    EXPECT_EQ(written[1], second);
    EXPECT_EQ(readFile(file), pemBlock(first) + pemBlock(second));

    // A bundle that cannot be read gives an empty file.
    ::setenv("SSL_CERT_FILE", (m_folder / "missing.crt").c_str(), 1);
    HV::Util::retrieveRootCACertificates(file);
    EXPECT_TRUE(boost::filesystem::exists(file));
    EXPECT_EQ(boost::filesystem::file_size(file), 0u);
    ::unsetenv("SSL_CERT_FILE");
}

TEST_F(CAListTest, HashedFilesOfTheCertificateFoldersFollowTheBundleOnce)
{
    const std::vector<unsigned char> first = makeCertificate("bundle root");
    const std::vector<unsigned char> second = makeCertificate("folder root");
    const std::vector<unsigned char> third = makeCertificate("other folder root");
    const std::vector<unsigned char> unhashed = makeCertificate("unhashed");
    const boost::filesystem::path one = m_folder / "one";
    const boost::filesystem::path two = m_folder / "two";
    boost::filesystem::create_directories(one);
    boost::filesystem::create_directories(two);
    const auto write = [](const boost::filesystem::path& path, const std::string& text) {
        std::ofstream(path.string()) << text;
    };
    write(m_folder / "bundle.crt", pemBlock(first));
    // A root of the bundle again, a later hash slot, and names OpenSSL never looks up.
    write(one / "0badcafe.1", pemBlock(first));
    write(one / "0badcafe.0", pemBlock(second));
    write(one / "extra.pem", pemBlock(unhashed));
    write(one / "0badcafe.r0", pemBlock(unhashed));
    write(two / "ffffffff.0", pemBlock(third));

    ::setenv("SSL_CERT_FILE", (m_folder / "bundle.crt").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (one.string() + "::" + (m_folder / "missing").string() + ":" + two.string()).c_str(), 1);
    const boost::filesystem::path file = m_folder / "calist.cert";
    HV::Util::retrieveRootCACertificates(file);
    EXPECT_EQ(certificatesIn(file), (std::vector<std::vector<unsigned char>>{first, second, third}));
}

// The child's part: two threads ask for the file at once; the report names
// the paths they got and what the file held.
const bool g_caFileChild = [] {
    const int report = HV::Test::childDescriptor("HV_CA_FILE_FD");
    if (report < 0)
        return false;
    const boost::filesystem::path* seen[2] = {nullptr, nullptr};
    std::thread other([&seen] { seen[1] = &caFilePath(); });
    seen[0] = &caFilePath();
    other.join();
    std::string text = seen[0] == seen[1] ? "same " : "different ";
    text += seen[0]->string() + " " + std::to_string(certificatesIn(*seen[0]).size());
    HV::Test::writeAll(report, text);
    std::exit(0);
}();

TEST_F(CAListTest, FileIsWrittenOnFirstUseAndRemovedAtExit)
{
    const boost::filesystem::path bundle = m_folder / "bundle.crt";
    {
        std::ofstream out(bundle.string());
        out << pemBlock(makeCertificate("root"));
    }
    // A link planted where the file goes: the list replaces it, the file
    // it names stays as it was.
    const boost::filesystem::path expected = m_folder / "engine-1" / "calist.cert";
    const boost::filesystem::path planted = m_folder / "planted.pem";
    std::ofstream(planted.string()) << "kept\n";
    boost::filesystem::create_directories(expected.parent_path());
    boost::filesystem::create_symlink(planted, expected);

    const HV::Test::ChildRun child = HV::Test::runSelfAsChild(
        "HV_CA_FILE_FD", {{"SSL_CERT_FILE", bundle.string()}, {"__HV_SOFTPHONE_IDENTIFIER", std::string("engine-1")}},
        m_folder.string());
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, "same " + expected.string() + " 1");
    // The file went, and the working folder with it: nothing else was left there.
    EXPECT_FALSE(boost::filesystem::exists(m_folder / "engine-1"));
    EXPECT_EQ(readFile(planted), "kept\n");
}

TEST_F(CAListTest, ANewListNeverWritesThroughWhatIsAlreadyThere)
{
    const std::vector<unsigned char> root = makeCertificate("root");
    const boost::filesystem::path target = m_folder / "target.pem";
    const boost::filesystem::path list = m_folder / "list.pem";
    std::ofstream(target.string()) << "kept\n";
    struct Case {
        const char* what;
        void (*plant)(const boost::filesystem::path& target, const boost::filesystem::path& at);
    };
    const Case cases[] = {
        {"a link to a file", [](const auto& to, const auto& at) { boost::filesystem::create_symlink(to, at); }},
        {"a dangling link",
         [](const auto& to, const auto& at) { boost::filesystem::create_symlink(to.string() + ".none", at); }},
        {"a file", [](const auto&, const auto& at) { std::ofstream(at.string()) << "old\n"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boost::filesystem::remove(list);
        c.plant(target, list);
        {
            HV::CAList refused(list);
            EXPECT_FALSE(refused.isOpen());
            refused.add(root.data(), root.size());
        }
        EXPECT_EQ(readFile(target), "kept\n");
        EXPECT_FALSE(boost::filesystem::exists(target.string() + ".none"));
    }
    // A fresh name is created with this user's access only.
    boost::filesystem::remove(list);
    HV::CAList fresh(list);
    EXPECT_TRUE(fresh.isOpen());
    EXPECT_EQ(boost::filesystem::status(list).permissions(), boost::filesystem::owner_read | boost::filesystem::owner_write);
}

} // namespace
