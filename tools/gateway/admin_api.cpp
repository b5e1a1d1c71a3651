#include "tools/gateway/admin_api.h"

#include "tools/gateway/account_routes.h"
#include "tools/gateway/api_error.h"
#include "tools/gateway/json_fields.h"
#include "tools/gateway/secrets.h"
#include "tools/gateway/signup_api.h"
#include "tools/gateway/usage_api.h"

namespace kivo::gateway {
namespace {

constexpr std::chrono::days kDefaultAccessDays{30};
constexpr std::chrono::days kDeletionGrace{30};

TimePoint timeMember(const Json& body, const char* key, TimePoint fallback) {
    const auto text = optionalString(body, key, 64);
    if (!text)
        return fallback;
    const auto time = parseTime(*text);
    if (!time)
        throw badRequest("invalid_time");
    return *time;
}

Json accountJson(const Account& account, TimePoint now) {
    Json links = Json::object();
    for (const auto& [provider, subject] : account.socialLinks)
        links[provider] = subject;
    Json out = {{"account_id", account.id},
                {"email", account.email},
                {"login_name", account.loginName},
                {"access",
                 {{"starts_at", formatTime(account.access.startsAt)},
                  {"ends_at", formatTime(account.access.endsAt)},
                  {"active", account.access.activeAt(now)},
                  {"connection_limit", account.access.connectionLimit}}},
                {"deletion_pending", account.deletion.has_value()},
                {"social_links", links}};
    if (account.deletion) {
        out["cancel_before"] = formatTime(account.deletion->cancelBefore);
        out["recoverable"] = account.deletion->recoverable;
        out["login_required_after_restore"] = account.deletion->loginRequiredAfterRestore;
    }
    return out;
}

PendingDeletion deletionOf(const Json& body, TimePoint now) {
    PendingDeletion deletion;
    deletion.cancelBefore = timeMember(body, "cancel_before", now + kDeletionGrace);
    deletion.recoverable = optionalBool(body, "recoverable").value_or(true);
    deletion.loginRequiredAfterRestore =
        optionalBool(body, "login_required_after_restore").value_or(false);
    return deletion;
}

class AdminApi {
public:
    AdminApi(GatewayState& state, const AdminRequest& request)
        : state_(state), request_(request), now_(state.clock.now()) {}

    ApiReply dispatch() {
        using Handler = Json (AdminApi::*)();
        struct Route {
            const char* method;
            const char* path;
            Handler handler;
        };
        static const Route routes[] = {
            {"GET", "/admin/status", &AdminApi::status},
            {"POST", "/admin/accounts", &AdminApi::addAccount},
            {"GET", "/admin/accounts", &AdminApi::readAccount},
            {"POST", "/admin/accounts/access", &AdminApi::setAccess},
            {"POST", "/admin/accounts/vpn-password", &AdminApi::setVpnPassword},
            {"POST", "/admin/accounts/deletion", &AdminApi::setDeletion},
            {"POST", "/admin/tokens/expire", &AdminApi::expireTokens},
            {"POST", "/admin/protocols", &AdminApi::offerProtocol},
            {"POST", "/admin/settings", &AdminApi::changeSettings},
            {"POST", "/admin/clock", &AdminApi::advanceClock},
            {"GET", "/admin/leases", &AdminApi::listLeases},
            {"POST", "/admin/leases/close", &AdminApi::closeLease},
            {"POST", "/admin/leases/revoke", &AdminApi::revokeLease},
            {"GET", "/admin/devices", &AdminApi::listDevices},
            {"POST", "/admin/devices/revoke", &AdminApi::revokeDevice},
            {"GET", "/admin/social/attempts", &AdminApi::socialAttempts},
            {"POST", "/admin/social/complete", &AdminApi::completeSocial},
            {"POST", "/admin/social/providers", &AdminApi::setSocialProvider},
            {"GET", "/admin/faults", &AdminApi::listFaults},
            {"POST", "/admin/faults", &AdminApi::addFault},
            {"POST", "/admin/faults/clear", &AdminApi::clearFaults},
            {"GET", "/admin/requests", &AdminApi::listRequests},
            {"POST", "/admin/requests/clear", &AdminApi::clearRequests},
        };
        bool knownPath = false;
        for (const auto& route : routes) {
            if (request_.path != route.path)
                continue;
            knownPath = true;
            if (request_.method == route.method)
                return {200, (this->*route.handler)()};
        }
        if (knownPath)
            throw ApiError(405, "method_not_allowed");
        if (auto answer = handleAccountAdminRoute(state_, request_))
            return {200, *answer};
        throw notFound("not_found");
    }

private:
    const Json& body() const { return requireObject(request_.body); }

    std::optional<std::string> queryValue(const std::string& key) const {
        const auto it = request_.query.find(key);
        if (it == request_.query.end())
            return std::nullopt;
        return it->second;
    }

    // The account named by "account_id" or "email" (body for POST, query for GET).
    Account& namedAccount() {
        std::optional<std::string> id, email;
        if (request_.method == "GET") {
            id = queryValue("account_id");
            email = queryValue("email");
        } else {
            id = optionalString(body(), "account_id", 64);
            email = optionalString(body(), "email", 254);
        }
        Account* account =
            id ? state_.accounts.byId(*id) : (email ? state_.accounts.byLogin(*email) : nullptr);
        if (!account)
            throw notFound("account_not_found");
        return *account;
    }

    Json settingsJson() const {
        const auto& s = state_.settings;
        return {{"lease_activation_delay_ms", s.leaseActivationDelay.count()},
                {"lease_revoke_delay_ms", s.leaseRevokeDelay.count()},
                {"lease_ttl_s", s.leaseTtl.count()},
                {"device_page_size", s.devicePageSize},
                {"access_token_ttl_s", s.accessTokenTtl.count()},
                {"refresh_token_ttl_s", s.refreshTokenTtl.count()},
                {"social_attempt_ttl_s", s.socialAttemptTtl.count()},
                {"max_login_sessions", s.maxLoginSessions}};
    }

    Json status() {
        Json protocols = Json::object();
        for (Protocol protocol : kProtocols) {
            protocols[protocolId(protocol)] = state_.catalog.offered(protocol);
        }
        return {{"server_time", formatTime(now_)},
                {"clock_offset_ms", state_.clock.offset().count()},
                {"accounts", state_.accounts.size()},
                {"leases", state_.leases.size()},
                {"protocols", protocols},
                {"wireguard_transports", state_.catalog.wireguardTransports()},
                {"settings", settingsJson()}};
    }

    Json addAccount() { return createAccount(state_, body()); }

    Json readAccount() { return accountJson(namedAccount(), now_); }

    void revokeLeasesOfAccount(const std::string& accountId) {
        state_.leases.revokeWhere([&](const Lease& lease) { return lease.accountId == accountId; },
                                  now_, state_.settings.leaseRevokeDelay);
    }

    Json setAccess() {
        Account& account = namedAccount();
        AccessPeriod access = account.access;
        access.startsAt = timeMember(body(), "starts_at", access.startsAt);
        access.endsAt = timeMember(body(), "ends_at", access.endsAt);
        if (auto limit = optionalInteger(body(), "connection_limit", 0, 1000)) {
            access.connectionLimit = static_cast<int>(*limit);
        }
        if (access.endsAt < access.startsAt)
            throw badRequest("invalid_access_period");
        account.access = access;
        if (!access.activeAt(now_))
            revokeLeasesOfAccount(account.id);
        return accountJson(account, now_);
    }

    Json setVpnPassword() {
        Account& account = namedAccount();
        account.vpnPassword = requireString(body(), "vpn_password", 256, true);
        return accountJson(account, now_);
    }

    Json setDeletion() {
        Account& account = namedAccount();
        if (requireBool(body(), "pending")) {
            account.deletion = deletionOf(body(), now_);
            state_.tokens.revokeAccount(account.id);
            revokeLeasesOfAccount(account.id);
        } else {
            account.deletion.reset();
        }
        return accountJson(account, now_);
    }

    Json expireTokens() {
        Account& account = namedAccount();
        state_.tokens.expireAccess(account.id, now_);
        return {{"account_id", account.id}, {"sessions", state_.tokens.sessionsOf(account.id)}};
    }

    Json offerProtocol() {
        const auto protocol = protocolFromId(requireString(body(), "id", 32));
        if (!protocol)
            throw badRequest("unsupported_protocol");
        const bool enabled = requireBool(body(), "enabled");
        std::optional<std::vector<std::string>> transports;
        if (body().contains("wireguard_transports") && !body()["wireguard_transports"].is_null()) {
            if (*protocol != Protocol::wireguard)
                throw badRequest("invalid_transport");
            const Json& list = body()["wireguard_transports"];
            if (!list.is_array())
                throw badRequest("invalid_transport");
            transports.emplace();
            for (const auto& item : list) {
                if (!item.is_string() || !isWireGuardTransport(item.get<std::string>()) ||
                    std::find(transports->begin(), transports->end(), item.get<std::string>()) !=
                        transports->end()) {
                    throw badRequest("invalid_transport");
                }
                transports->push_back(item.get<std::string>());
            }
        }
        state_.catalog.offer(*protocol, enabled, transports);
        // Leases of what is no longer offered end at once.
        state_.leases.revokeWhere(
            [&](const Lease& lease) {
                return !state_.catalog.offered(lease.protocol) ||
                       (lease.protocol == Protocol::wireguard &&
                        !state_.catalog.offersTransport(lease.transport));
            },
            now_, state_.settings.leaseRevokeDelay);
        return status();
    }

    Json changeSettings() {
        auto& s = state_.settings;
        if (auto v = optionalInteger(body(), "lease_activation_delay_ms", 0, 3'600'000)) {
            s.leaseActivationDelay = Millis{*v};
        }
        if (auto v = optionalInteger(body(), "lease_revoke_delay_ms", 0, 3'600'000)) {
            s.leaseRevokeDelay = Millis{*v};
        }
        if (auto v = optionalInteger(body(), "lease_ttl_s", 1, kMaxLeaseTtl.count())) {
            s.leaseTtl = std::chrono::seconds{*v};
        }
        if (auto v = optionalInteger(body(), "device_page_size", 1, 1000)) {
            s.devicePageSize = static_cast<int>(*v);
        }
        if (auto v = optionalInteger(body(), "access_token_ttl_s", 1, 7 * 24 * 3600)) {
            s.accessTokenTtl = std::chrono::seconds{*v};
        }
        if (auto v = optionalInteger(body(), "refresh_token_ttl_s", 1, 365 * 24 * 3600)) {
            s.refreshTokenTtl = std::chrono::seconds{*v};
        }
        if (auto v = optionalInteger(body(), "social_attempt_ttl_s", 1, 300)) {
            s.socialAttemptTtl = std::chrono::seconds{*v};
        }
        if (auto v = optionalInteger(body(), "max_login_sessions", 1, 10)) {
            s.maxLoginSessions = static_cast<int>(*v);
        }
        return settingsJson();
    }

    Json advanceClock() {
        state_.clock.advance(
            Millis{requireInteger(body(), "advance_ms", 0, 400LL * 24 * 3600 * 1000)});
        return {{"server_time", formatTime(state_.clock.now())},
                {"clock_offset_ms", state_.clock.offset().count()}};
    }

    Json leaseAdminJson(const Lease& lease) const {
        return {{"lease_id", lease.id},
                {"account_id", lease.accountId},
                {"device_id", lease.deviceId},
                {"protocol", protocolId(lease.protocol)},
                {"state", leaseStateName(lease.state)},
                {"request_key", lease.requestKey},
                {"wireguard_transport", lease.transport},
                {"reserved_at", formatTime(lease.reservedAt)},
                {"expires_at", formatTime(lease.expiresAt)}};
    }

    Json listLeases() {
        Json list = Json::array();
        for (const Lease* lease : state_.leases.ofAccount(namedAccount().id, now_)) {
            list.push_back(leaseAdminJson(*lease));
        }
        return {{"leases", list}};
    }

    Lease& namedLease() {
        Lease* lease = state_.leases.find(requireString(body(), "lease_id", 64), now_);
        if (!lease)
            throw notFound("lease_not_found");
        return *lease;
    }

    Json closeLease() {
        Lease& lease = namedLease();
        state_.leases.close(lease, now_);
        return leaseAdminJson(lease);
    }

    Json revokeLease() {
        Lease& lease = namedLease();
        state_.leases.revoke(lease, now_, state_.settings.leaseRevokeDelay);
        return leaseAdminJson(lease);
    }

    Json listDevices() {
        Json list = Json::array();
        for (const Device* device : state_.devices.ofAccount(namedAccount().id)) {
            list.push_back({{"device_id", device->id},
                            {"platform", device->platform},
                            {"public_key", device->publicKey},
                            {"state", device->revoked ? "revoked" : "registered"}});
        }
        return {{"devices", list}};
    }

    Json revokeDevice() {
        Device* device = state_.devices.byId(requireString(body(), "device_id", 64));
        if (!device)
            throw notFound("device_not_found");
        device->revoked = true;
        const std::string id = device->id;
        state_.leases.revokeWhere([&](const Lease& lease) { return lease.deviceId == id; }, now_,
                                  state_.settings.leaseRevokeDelay);
        return {{"device_id", id}, {"state", "revoked"}};
    }

    static Json attemptJson(const SocialAttempt& attempt) {
        const char* outcome =
            attempt.outcome == SocialOutcome::pending
                ? "pending"
                : (attempt.outcome == SocialOutcome::approved ? "approved" : "denied");
        return {{"state", attempt.state},
                {"provider", attempt.provider},
                {"purpose", attempt.linking ? "link" : "login"},
                {"account_id", attempt.linking ? Json(attempt.accountId) : Json(nullptr)},
                {"expires_at", formatTime(attempt.expiresAt)},
                {"outcome", outcome},
                {"authorization_url", attempt.authorizationUrl}};
    }

    Json socialAttempts() {
        Json list = Json::array();
        for (const SocialAttempt* attempt : state_.social.attempts()) {
            list.push_back(attemptJson(*attempt));
        }
        return {{"attempts", list}};
    }

    // Plays the provider's callback: settles an attempt (the newest pending one when no
    // "state" is named) as approved for a subject, or as denied.
    Json completeSocial() {
        SocialAttempt* attempt = nullptr;
        if (auto state = optionalString(body(), "state", 128)) {
            attempt = state_.social.byState(*state);
        } else {
            for (const SocialAttempt* candidate : state_.social.attempts()) {
                if (candidate->outcome == SocialOutcome::pending &&
                    (!attempt || candidate->expiresAt > attempt->expiresAt)) {
                    attempt = state_.social.byState(candidate->state);
                }
            }
        }
        if (!attempt)
            throw notFound("social_challenge_not_found");
        const std::string outcome = optionalString(body(), "outcome", 16).value_or("approved");
        if (outcome == "denied") {
            attempt->outcome = SocialOutcome::denied;
            return attemptJson(*attempt);
        }
        if (outcome != "approved")
            throw badRequest("invalid_outcome");
        std::string subject = optionalString(body(), "subject", 256).value_or("");
        if (subject.empty()) {
            // By e-mail: the identity that account has linked for this provider, if any.
            if (auto email = optionalString(body(), "email", 254)) {
                const Account* account = state_.accounts.byLogin(*email);
                if (account && account->socialLinks.count(attempt->provider)) {
                    subject = account->socialLinks.at(attempt->provider);
                }
            }
        }
        if (subject.empty())
            subject = "subject-" + newToken().substr(0, 16);
        attempt->outcome = SocialOutcome::approved;
        attempt->subject = subject;
        Json out = attemptJson(*attempt);
        out["subject"] = subject;
        return out;
    }

    Json setSocialProvider() {
        SocialProvider* provider = state_.social.provider(requireString(body(), "provider", 32));
        if (!provider)
            throw badRequest("unsupported_provider");
        provider->browserEnabled = requireBool(body(), "browser_enabled");
        return {{"provider", provider->name}, {"browser_enabled", provider->browserEnabled}};
    }

    Json listFaults() { return state_.faults.toJson(); }

    Json addFault() { return {{"fault_id", state_.faults.add(Fault::fromJson(body()))}}; }

    Json clearFaults() {
        state_.faults.clear();
        return state_.faults.toJson();
    }

    Json listRequests() {
        auto path = queryValue("path");
        if (path && path->rfind(kApiPrefix, 0) == 0)
            path = path->substr(std::string(kApiPrefix).size());
        return state_.log.toJson(path);
    }

    Json clearRequests() {
        state_.log.clear();
        return {{"requests", Json::array()}};
    }

    GatewayState& state_;
    const AdminRequest& request_;
    const TimePoint now_;
};

}  // namespace

Json createAccount(GatewayState& state, const Json& spec) {
    const TimePoint now = state.clock.now();
    NewAccount fresh;
    fresh.email = requireString(spec, "email", 254);
    if (fresh.email.find('@') == std::string::npos)
        throw badRequest("invalid_email");
    fresh.loginName = optionalString(spec, "login_name", 64).value_or("");
    fresh.password = requireString(spec, "password", 1024);
    const auto days = optionalInteger(spec, "access_days", 0, 36500);
    fresh.access.startsAt = timeMember(spec, "access_starts_at", now - std::chrono::days(1));
    fresh.access.endsAt = timeMember(spec, "access_ends_at",
                                     now + (days ? std::chrono::days(*days) : kDefaultAccessDays));
    fresh.access.connectionLimit =
        static_cast<int>(optionalInteger(spec, "connection_limit", 0, 1000).value_or(3));
    if (fresh.access.endsAt < fresh.access.startsAt)
        throw badRequest("invalid_access_period");
    if (optionalBool(spec, "deletion_pending").value_or(false)) {
        fresh.deletion = deletionOf(spec, now);
    }
    if (spec.contains("social_links")) {
        const Json& links = spec["social_links"];
        if (!links.is_object())
            throw badRequest("invalid_social_links");
        for (const auto& [provider, subject] : links.items()) {
            if (!state.social.provider(provider) || !subject.is_string() ||
                subject.get<std::string>().empty()) {
                throw badRequest("invalid_social_links");
            }
            if (state.accounts.bySocial(provider, subject.get<std::string>())) {
                throw conflict("social_identity_conflict");
            }
            fresh.socialLinks[provider] = subject.get<std::string>();
        }
    }
    Account& account = state.accounts.create(fresh);
    if (auto vpnPassword = optionalString(spec, "vpn_password", 256)) {
        account.vpnPassword = *vpnPassword;
    }
    return accountJson(account, now);
}

ApiReply handleAdminRequest(GatewayState& state, const AdminRequest& request) {
    if (auto reply = handleMailAdminRequest(state, request))
        return *reply;
    if (isUsageAdminPath(request.path))
        return handleUsageAdmin(state, request);
    try {
        purgeDeletedAccounts(state, state.clock.now());
        return AdminApi(state, request).dispatch();
    } catch (const ApiError& error) {
        return {error.status(), error.body()};
    } catch (const nlohmann::json::exception&) {
        return {400, {{"error", "invalid_request"}}};
    }
}

const char* adminRoutesHelp() {
    return R"(  GET  /admin/status                     service time, counts, offered protocols, settings
  POST /admin/accounts                   create: {"email","password","login_name"?,"access_starts_at"?,
                                         "access_ends_at"?,"access_days"?,"connection_limit"?,
                                         "deletion_pending"?,"cancel_before"?,"recoverable"?,
                                         "login_required_after_restore"?,"social_links"?,"vpn_password"?}
  GET  /admin/accounts?email=|account_id=  one account
  POST /admin/accounts/access            {"account_id"|"email","starts_at"?,"ends_at"?,"connection_limit"?}
  POST /admin/accounts/vpn-password      {"account_id"|"email","vpn_password"}
  POST /admin/accounts/deletion          {"account_id"|"email","pending",...deletion members}
  POST /admin/tokens/expire              {"account_id"|"email"}: access tokens lapse now
  POST /admin/protocols                  {"id","enabled","wireguard_transports"?}
  POST /admin/settings                   {"lease_activation_delay_ms","lease_revoke_delay_ms","lease_ttl_s",
                                         "device_page_size","access_token_ttl_s","refresh_token_ttl_s",
                                         "social_attempt_ttl_s"} (any subset)
  POST /admin/clock                      {"advance_ms"}: move the service time forward
  GET  /admin/leases?account_id=|email=  leases of an account
  POST /admin/leases/close               {"lease_id"}
  POST /admin/leases/revoke              {"lease_id"}
  GET  /admin/devices?account_id=|email= devices of an account
  POST /admin/devices/revoke             {"device_id"}
  GET  /admin/social/attempts            social sign-in attempts
  POST /admin/social/complete            {"state"?,"outcome"?:"approved"|"denied","subject"?,"email"?}
  POST /admin/social/providers           {"provider","browser_enabled"}
  GET  /admin/faults, POST /admin/faults {"path","method"?,"kind","delay_ms"?,"times"?,"status"?,"body"?,
                                         "size"?,"location"?}; kinds: delay, status, drop, oversized,
                                         malformed, redirect, lost_answer
  POST /admin/faults/clear
  GET  /admin/requests?path=             requests received (secrets as digests), each refused
                                         one with its "refusal" reason
  POST /admin/requests/clear
  GET  /admin/mails/verification?email=|account_id=  verification mails sent to the account
  POST /admin/accounts/email-verified    {"account_id"|"email","verified"}: the user opened the link
  POST /admin/accounts/email             {"account_id"|"email","new_email"}: change ("" for none)
)";
}

}  // namespace kivo::gateway
