/*
 * Converts pjproject results and records into the engine's own forms. pj_status_t values become
 * Status objects carrying pjproject's error text, and SIP addresses become URIs and bracketed name
 * addresses. Received messages yield their source address and their printed From or To address,
 * and the PJSIP namespace gives the log text of pj_str_t and of pjsua's registration, account and
 * call records. No function keeps state; each works only from its arguments.
 */
#include "HVPJSIPUtil.h"

#include "HVPlatform.h"

#include <sstream>
#include <vector>

namespace HV {

Status pjStatusToStatus(Status::Code code, pj_status_t status)
{
    if (status == PJ_SUCCESS)
        return Status(code);
    // pj_strerror writes at most 80 bytes here, so a longer pjproject message arrives cut short in
    // the details.
    char buffer[80];
    const pj_str_t text = pj_strerror(status, buffer, sizeof buffer);
    return Status(code, PJSIP::toString(text));
}

std::string makeSipUri(const Sip::Address& address, const pj_str_t& transport)
{
    // Sip::uri yields nothing when a text cannot be carried in the URI; value_or turns that into
    // the empty string that callers test for.
    return Sip::uri(address, PJSIP::toString(transport)).value_or(std::string());
}

std::string nameAddress(const std::string& uri)
{
    // For example "sip:a@b;x" becomes "<sip:a@b;x>"; an empty URI stays empty, so "<>" is never
    // produced.
    return uri.empty() ? uri : "<" + uri + ">";
}

std::string uriOf(const std::string& address)
{
    // Brackets are removed only when both ends carry them: "<sip:a@b>" gives "sip:a@b", "<>" gives
    // an empty string, and a lone "<" comes back unchanged.
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
        return address.substr(1, address.size() - 2);
    return address;
}

std::string getRegistrarAddress(pjsip_rx_data* rdata)
{
    if (!rdata)
        return std::string();
    return std::string(rdata->pkt_info.src_name) + ":" + std::to_string(rdata->pkt_info.src_port);
}

namespace {

std::string headerAddressText(const pjsip_rx_data* rdata, const pjsip_fromto_hdr* header)
{
    if (!rdata || !header || !header->uri)
        return std::string();
    // The printed URI is about as long as it was in the message; the buffer
    // grows until it fits.
    std::vector<char> buffer(static_cast<std::size_t>(rdata->msg_info.len) + 256);
    // pjsip_uri_print returns a negative count when the buffer is too small, and each retry
    // doubles the buffer: a 1000-byte message tries 1256, then 2512, then 5024 bytes, and so on.
    for (;;) {
        const int printed = pjsip_uri_print(PJSIP_URI_IN_FROMTO_HDR, header->uri, buffer.data(), buffer.size());
        if (printed >= 0)
            return std::string(buffer.data(), static_cast<std::size_t>(printed));
        // Once the buffer has reached 16 MiB the search stops and the address is reported as
        // empty.
        if (buffer.size() >= (std::size_t{1} << 24))
            return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::string fromHeaderText(const pjsip_rx_data* rdata)
{
    return headerAddressText(rdata, rdata ? rdata->msg_info.from : nullptr);
}

std::string toHeaderText(const pjsip_rx_data* rdata)
{
    return headerAddressText(rdata, rdata ? rdata->msg_info.to : nullptr);
}

namespace PJSIP {

std::string toString(const pj_str_t& text)
{
    // A null pointer or a length of zero or less gives an empty string, so the constructor never
    // reads through a null pointer or with a negative size.
    if (text.slen <= 0 || !text.ptr)
        return std::string();
    return std::string(text.ptr, static_cast<std::size_t>(text.slen));
}

std::string format(const pj_str_t& text)
{
    std::ostringstream out;
    out << "{ slen=" << text.slen;
    if (text.slen > 0)
        out << ", ptr='" << toString(text) << "'";
    out << " }";
    return out.str();
}

std::string format(const pjsua_reg_info& info)
{
    std::ostringstream out;
    out << "{ cbparam=";
    // Without callback parameters the record prints as "{ cbparam= }".
    if (info.cbparam) {
        out << "{ status=" << info.cbparam->status << ", code=" << info.cbparam->code
            << ", reason=" << format(info.cbparam->reason) << " }";
    }
    out << " }";
    return out.str();
}

std::string format(const pjsua_acc_config& config)
{
    std::ostringstream out;
    // Each URI as one value: a domain or a proxy may hold user information.
    const auto uri = [](const pj_str_t& text) {
        // value lives until format has copied it into the returned string, so the pj_str_t that
        // points into it is never read after value ends.
        std::string value = hideValueUserInfo(toString(text));
        return format(pj_str(value.data()));
    };
    out << "id=" << uri(config.id) << ", reg_uri=" << uri(config.reg_uri)
        << ", transport_id=" << config.transport_id << ", proxy_cnt=" << config.proxy_cnt;
    // The loop also stops at the array's size, so a proxy_cnt above the array's capacity prints
    // only the entries that exist.
    for (unsigned i = 0; i < config.proxy_cnt && i < PJ_ARRAY_SIZE(config.proxy); ++i)
        out << ", proxy[" << i << "]" << uri(config.proxy[i]);
    out << ", cred_count=" << config.cred_count << ", rtp_cfg.port=" << config.rtp_cfg.port
        << ", rtp_cfg.port_range" << config.rtp_cfg.port_range << ", use_srtp=" << config.use_srtp;
    return out.str();
}

std::string format(const pjsua_call_info& info)
{
    std::ostringstream out;
    out << "id=" << info.id << ", role=" << info.role << ", accId=" << info.acc_id << ", state=" << info.state
        << ", last_status=" << info.last_status;
    return out.str();
}

} // namespace PJSIP
} // namespace HV
