#pragma once

// The SIP SDK's interface: phone, media and audio, accounts, conversations
// and call-quality reports.

#include "CPCAPI2CallQuality.h"
#include "CPCAPI2Media.h"
#include "CPCAPI2Phone.h"
#include "CPCAPI2SipAccount.h"
#include "CPCAPI2SipConversation.h"
#include "CPCAPI2Types.h"
