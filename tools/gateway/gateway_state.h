// Everything the service knows, in memory. One instance per process; the server guards it with
// one mutex, so nothing in here locks.
#pragma once

#include "tools/gateway/accounts.h"
#include "tools/gateway/board_store.h"
#include "tools/gateway/deletion_book.h"
#include "tools/gateway/device_book.h"
#include "tools/gateway/fault_plan.h"
#include "tools/gateway/lease_book.h"
#include "tools/gateway/mailbox.h"
#include "tools/gateway/protocols.h"
#include "tools/gateway/request_log.h"
#include "tools/gateway/server_profile.h"
#include "tools/gateway/service_clock.h"
#include "tools/gateway/service_settings.h"
#include "tools/gateway/signup_book.h"
#include "tools/gateway/social_book.h"
#include "tools/gateway/token_book.h"
#include "tools/gateway/usage_book.h"
#include "tools/gateway/verification_mails.h"

namespace kivo::gateway {

struct GatewayState {
    GatewayState(const SocialHosts& hosts, ServerProfile profile)
        : servers(std::move(profile)), social(hosts) {}

    ServiceClock clock;
    ServiceSettings settings;
    AccountBook accounts;
    TokenBook tokens;
    DeviceBook devices;
    LeaseBook leases;
    ProtocolCatalog catalog;
    ServerProfile servers;
    SocialBook social;
    FaultPlan faults;
    RequestLog log;
    // Sign-up codes, proofs and mail counts, and the mail the service sent.
    SignupBook signups;
    Mailbox mail;
    BoardStore boards;
    VerificationMails verificationMails;
    DeletionBook deletions;
    UsageBook usage;
};

}  // namespace kivo::gateway
