#pragma once

// What the suite's programs said when a run could not use them: a benchmark
// that starts the suite ends such a run at once, with one line that names
// the cause in the program's own words.

#include "HVTestEngineHarness.h"

#include <stdexcept>
#include <string>

namespace HV::Bench {

// A failure that ends a run, with its reason.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A program's words on one line: what it wrote to its standard output and
// error before it bound its pipes (the file outputPath), else the distinct
// warnings and errors of its log (the folder logFolder, compressed parts
// too), its errors before its warnings, the first few; "nothing" when it
// said neither.
std::string programWords(const std::string& outputPath, const std::string& logFolder);

// The service of this run, while the object lives: a page that the service
// answers with "unable to start softphone" ends the run with what the
// service said (see withServiceWords).
class ServiceWords {
public:
    ServiceWords(HV::Test::EngineHarness& service, std::string outputPath, std::string logFolder);
    ~ServiceWords();
    ServiceWords(const ServiceWords&) = delete;
    ServiceWords& operator=(const ServiceWords&) = delete;

    // The service's words (see programWords); to read its log, the service
    // is stopped first, so that the log holds every record. The same words
    // on every later call.
    std::string said();

private:
    HV::Test::EngineHarness& m_service;
    const std::string m_outputPath;
    const std::string m_logFolder;
    std::string m_said;
};

// `what`; when it holds the service's answer that no engine could start for
// a page ("unable to start softphone") and the service of this run is known,
// followed by "; the service said: " and its words.
std::string withServiceWords(const std::string& what);

} // namespace HV::Bench
