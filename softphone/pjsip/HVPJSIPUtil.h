#pragma once

// Helpers shared by the parts of the PJSIP engine: status conversion, SIP
// URIs, the source address of a received message and the log forms of
// pjsua's records.

#include "HVSipText.h"
#include "HVStatus.h"

#include <pjsua-lib/pjsua.h>

#include <string>

namespace HV {

// A status with `code`; its details are pjproject's text for `status` (empty
// for 0). The code is kept as given, whatever the status.
Status pjStatusToStatus(Status::Code code, pj_status_t status);

// "sip:" [user [":" password] "@"] host [":" port] [";transport=" transport]
// with user and password escaped (Sip::uri): empty when a text cannot be
// carried there, so that no text adds a parameter, a header or a line to the
// URI.
std::string makeSipUri(const Sip::Address& address, const pj_str_t& transport);

// The URI in angle brackets, as pjsip must get the address of a From or To
// header: bare, the ';' or '?' that a user part may hold would start the
// header's own parameters. Empty for an empty URI.
std::string nameAddress(const std::string& uri);
// The URI of such an address; any other text as it is.
std::string uriOf(const std::string& address);

// "<source address>:<source port>" of a received message; empty for null.
std::string getRegistrarAddress(pjsip_rx_data* rdata);

// The From or To header's address of a received message, display name
// included, as pjsua prints a call's parties but of any length; empty
// without one.
std::string fromHeaderText(const pjsip_rx_data* rdata);
std::string toHeaderText(const pjsip_rx_data* rdata);

namespace PJSIP {

// pjproject's log output function: Logger::pjLog, told whether pj_log cut
// the record short.
void logRecord(int level, const char* data, int length);

// The text of a pj_str_t (exactly slen bytes; empty for a negative length).
std::string toString(const pj_str_t& text);

// Log forms.
// { slen=N, ptr='text' } (ptr only when slen is above 0)
std::string format(const pj_str_t& text);
// { cbparam={ status=S, code=C, reason={ slen=... } } }
std::string format(const pjsua_reg_info& info);
// id=..., reg_uri=..., transport_id=..., proxy_cnt=..., proxy[i]..., cred_count=...,
// rtp_cfg.port=..., rtp_cfg.port_range..., use_srtp=...
std::string format(const pjsua_acc_config& config);
// id=..., role=..., accId=..., state=..., last_status=...
std::string format(const pjsua_call_info& info);

} // namespace PJSIP
} // namespace HV
