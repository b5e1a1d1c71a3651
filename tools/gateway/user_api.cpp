#include "tools/gateway/user_api.h"

#include "tools/gateway/account_routes.h"
#include "tools/gateway/api_error.h"
#include "tools/gateway/boards_api.h"
#include "tools/gateway/json_fields.h"
#include "tools/gateway/request_contract.h"
#include "tools/gateway/secrets.h"
#include "tools/gateway/signup_api.h"
#include "tools/gateway/usage_api.h"

#include <algorithm>
#include <functional>
#include <regex>

namespace kivo::gateway {
namespace {

constexpr const char* kRecoveryConfirmation = "탈퇴 취소";
constexpr int kSocialRetryAfter = 5;

bool isClientPlatform(const std::string& platform) {
    return platform == "android" || platform == "ios" || platform == "macos" ||
           platform == "windows";
}

bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// One value of a query key; a key given twice is refused rather than guessed at.
std::optional<std::string> queryValue(const ApiRequest& request, const std::string& key) {
    if (request.query.count(key) > 1)
        throw badRequest();
    const auto it = request.query.find(key);
    if (it == request.query.end())
        return std::nullopt;
    return it->second;
}

Json sessionAnswer(const IssuedTokens& tokens) {
    return {{"access_token", tokens.accessToken},
            {"refresh_token", tokens.refreshToken},
            {"token_type", "Bearer"},
            {"expires_in", tokens.accessTtl.count()}};
}

class UserApi {
public:
    UserApi(GatewayState& state, const ApiRequest& request)
        : state_(state), request_(request), now_(state.clock.now()) {}

    ApiReply dispatch() {
        using Handler = Json (UserApi::*)();
        struct Route {
            const char* method;
            const char* path;
            Handler handler;
        };
        static const Route routes[] = {
            {"POST", "login", &UserApi::login},
            {"POST", "token/refresh", &UserApi::refresh},
            {"POST", "logout", &UserApi::logout},
            {"POST", "account-deletion/cancel", &UserApi::cancelDeletion},
            {"GET", "client-config", &UserApi::clientConfig},
            {"POST", "vpn-password/current", &UserApi::vpnPassword},
            {"POST", "client-devices/register", &UserApi::registerDevice},
            {"GET", "client-devices", &UserApi::listDevices},
            {"POST", "client-leases/reserve", &UserApi::reserveLease},
            {"GET", "client-leases", &UserApi::readLease},
            {"POST", "client-leases/renew", &UserApi::renewLease},
            {"POST", "client-leases/revoke", &UserApi::revokeLease},
            {"GET", "social/providers", &UserApi::socialProviders},
            {"POST", "social/challenge", &UserApi::socialChallenge},
            {"POST", "social/complete", &UserApi::socialComplete},
            {"GET", "social/links", &UserApi::socialLinks},
            {"POST", "social/unlink", &UserApi::socialUnlink},
            {"GET", "usage", &UserApi::usage},
        };
        bool knownPath = false;
        for (const auto& route : routes) {
            if (request_.route != route.path)
                continue;
            knownPath = true;
            if (request_.method == route.method)
                return {200, (this->*route.handler)()};
        }
        if (knownPath)
            throw ApiError(405, "method_not_allowed");
        if (auto answer = handleSessionsRoute(state_, request_, now_))
            return {200, *answer};
        if (auto answer = handleDeletionRoute(state_, request_, now_))
            return {200, *answer};
        throw notFound("not_found");
    }

private:
    const Json& body() const { return requireObject(request_.body); }

    // The signed-in session behind the bearer token; the account must still be usable.
    const LoginSession& authenticate() {
        if (request_.bearer.empty())
            throw unauthorized();
        const LoginSession& session = state_.tokens.authenticate(request_.bearer, now_);
        const Account* account = state_.accounts.byId(session.accountId);
        if (!account || account->deletion)
            throw unauthorized();
        return session;
    }

    Account& signedInAccount() { return *state_.accounts.byId(authenticate().accountId); }

    // Body member "account_id" must name the signed-in account.
    Account& accountOfBody() {
        Account& account = signedInAccount();
        if (requireString(body(), "account_id", 64) != account.id) {
            throw forbidden("account_mismatch");
        }
        return account;
    }

    // ---- session ----

    Json login() {
        // Taken as sent: trimming is the client's job, and a name with spaces is no account's.
        const std::string username = requireString(body(), "username", 254);
        const std::string password = requireString(body(), "password", 1024, true);
        const std::string platform = requireString(body(), "device_platform", 16);
        const std::string label = requireString(body(), "device_label", 80, true);
        if (!isClientPlatform(platform) && platform != "unknown")
            throw badRequest("unsupported_platform");
        if (hasControlCharacter(label))
            throw badRequest();

        Account* account = state_.accounts.byLogin(username);
        if (!account) {
            // Same work as for a known account, so timing does not tell which names exist.
            static const PasswordHash decoy = hashPassword("decoy password");
            verifyPassword(decoy, password);
            throw unauthorized("invalid_credentials");
        }
        if (!verifyPassword(account->password, password))
            throw unauthorized("invalid_credentials");
        if (account->deletion) {
            if (account->deletion->cancelBefore <= now_)
                throw unauthorized("invalid_credentials");
            const std::string token = state_.accounts.issueRecovery(account->id, now_);
            throw ApiError(409, "account_deletion_pending",
                           {{"recovery_token", token},
                            {"expires_in", kRecoveryTokenTtl.count()},
                            {"cancel_before", formatTime(account->deletion->cancelBefore)}});
        }
        return sessionAnswer(
            state_.tokens.open(account->id, platform, label, now_, state_.settings));
    }

    Json refresh() {
        const std::string token = requireString(body(), "refresh_token", 512);
        return sessionAnswer(state_.tokens.refresh(token, now_, state_.settings));
    }

    Json logout() {
        // Idempotent for a token this service issued (a retried logout succeeds); anything else
        // (an access token, a made-up text) is no refresh token of ours.
        if (!state_.tokens.revokeByRefresh(requireString(body(), "refresh_token", 512))) {
            throw unauthorized("invalid_refresh_token")
                .because("logout with a refresh token this service never issued");
        }
        return {{"logged_out", true}};
    }

    Json cancelDeletion() {
        const std::string token = requireString(body(), "recovery_token", 2048);
        if (requireString(body(), "confirmation", 64) != kRecoveryConfirmation) {
            throw badRequest("invalid_confirmation");
        }
        Account* account = state_.accounts.redeemRecovery(token, now_);
        if (!account)
            throw unauthorized("invalid_recovery_token");
        if (!account->deletion || !account->deletion->recoverable) {
            throw conflict("account_recovery_unavailable");
        }
        if (account->deletion->cancelBefore <= now_)
            throw ApiError(410, "account_deletion_expired");
        const bool loginRequired = account->deletion->loginRequiredAfterRestore;
        account->deletion.reset();
        if (loginRequired)
            return {{"restored", true}, {"login_required", true}};
        Json answer = {{"restored", true}, {"login_required", false}};
        const Json session =
            sessionAnswer(state_.tokens.open(account->id, "unknown", "", now_, state_.settings));
        for (const auto& [key, value] : session.items())
            answer[key] = value;
        return answer;
    }

    // ---- configuration ----

    Json clientConfig() {
        const Account& account = signedInAccount();
        Json protocols = Json::array();
        for (Protocol protocol : kProtocols) {
            const bool enabled = state_.catalog.offered(protocol);
            Json entry = {{"id", protocolId(protocol)}, {"enabled", enabled}};
            if (!enabled) {
                entry["configuration"] = nullptr;
            } else if (protocol == Protocol::ikev2) {
                entry["configuration"] = state_.servers.ikev2Configuration(account.email);
            } else {
                // Lease-based protocols take their settings from each lease.
                entry["configuration"] = Json::object();
            }
            if (protocol == Protocol::wireguard) {
                entry["wireguard_transports"] = state_.catalog.wireguardTransports();
            }
            protocols.push_back(entry);
        }
        return {{"schema_version", 1},
                {"account_id", account.id},
                {"server_time", formatTime(now_)},
                {"access",
                 {{"active", account.access.activeAt(now_)},
                  {"starts_at", formatTime(account.access.startsAt)},
                  {"expires_at", formatTime(account.access.endsAt)},
                  {"connection_limit", account.access.connectionLimit}}},
                {"protocols", protocols}};
    }

    Json vpnPassword() {
        body();  // must be an object (normally empty)
        const Account& account = signedInAccount();
        if (!account.access.activeAt(now_))
            throw forbidden("vpn_access_required");
        if (!state_.catalog.offered(Protocol::ikev2))
            throw forbidden("protocol_unavailable");
        return {{"vpn_password", account.vpnPassword}};
    }

    // ---- devices ----

    static Json deviceJson(const Device& device) {
        return {{"account_id", device.accountId},
                {"device_id", device.id},
                {"platform", device.platform},
                {"public_key", device.publicKey},
                {"state", device.revoked ? "revoked" : "registered"}};
    }

    Json registerDevice() {
        const Account& account = accountOfBody();
        const std::string deviceId = requireString(body(), "device_id", 64);
        const std::string platform = requireString(body(), "platform", 16);
        const std::string publicKey = requireString(body(), "public_key", 64);
        if (!isUuid4(deviceId))
            throw badRequest("invalid_device_id");
        if (!isClientPlatform(platform))
            throw badRequest("unsupported_platform");
        if (!isCanonicalKey(publicKey, 32, true))
            throw badRequest("invalid_public_key");
        return deviceJson(state_.devices.registerDevice(account.id, deviceId, platform, publicKey));
    }

    Json listDevices() {
        const Account& account = signedInAccount();
        const auto cursor = queryValue(request_, "cursor");
        if (cursor && !isUuid4(*cursor))
            throw badRequest("invalid_cursor");
        const DevicePage page = state_.devices.page(
            account.id, cursor, static_cast<std::size_t>(state_.settings.devicePageSize));
        Json devices = Json::array();
        for (const Device* device : page.devices)
            devices.push_back(deviceJson(*device));
        return {{"schema_version", 1},
                {"account_id", account.id},
                {"devices", devices},
                {"next_cursor", page.nextCursor ? Json(*page.nextCursor) : Json(nullptr)}};
    }

    // ---- leases ----

    Json leaseJson(const Lease& lease) const {
        Json out = {{"schema_version", 1},
                    {"lease_id", lease.id},
                    {"account_id", lease.accountId},
                    {"device_id", lease.deviceId},
                    {"protocol", protocolId(lease.protocol)},
                    {"state", leaseStateName(lease.state)},
                    {"expires_at", formatTime(lease.expiresAt)},
                    {"server_time", formatTime(now_)},
                    {"configuration",
                     lease.state == LeaseState::active ? lease.configuration : Json(nullptr)}};
        if (lease.protocol == Protocol::wireguard)
            out["wireguard_transport"] = lease.transport;
        return out;
    }

    static void checkClientKey(Protocol protocol, const std::optional<std::string>& key) {
        bool valid = false;
        switch (protocol) {
            case Protocol::wireguard:
                valid = !key;
                break;
            case Protocol::shadowsocks:
                valid = key && isCanonicalKey(*key, 16, true);
                break;
            case Protocol::hysteria2:
                valid = key && isCanonicalKey(*key, 32, true);
                break;
            case Protocol::vlessReality:
                valid = key && isUuid4(*key);
                break;
            case Protocol::ikev2:
                break;
        }
        if (!valid)
            throw badRequest("invalid_client_key");
    }

    ReservationRequest reservationOfBody(const Account& account) {
        ReservationRequest request;
        request.accountId = account.id;
        request.deviceId = requireString(body(), "device_id", 64);
        if (!isUuid4(request.deviceId))
            throw badRequest("invalid_device_id");
        const auto protocol = protocolFromId(requireString(body(), "protocol", 32));
        if (!protocol || !isLeaseBased(*protocol))
            throw badRequest("unsupported_protocol");
        request.protocol = *protocol;
        request.requestKey = requireString(body(), "request_key", 64);
        if (!isUuid4(request.requestKey))
            throw badRequest("invalid_request_key");
        request.clientKey = optionalString(body(), "client_key", 128);
        checkClientKey(request.protocol, request.clientKey);
        // Sent only for a transport other than plain WireGuard; plain is its absence.
        if (optionalString(body(), "wireguard_transport", 32) == kPlainWireGuard)
            throw badRequest("invalid_transport").because("\"wireguard_transport\" sent as plain");
        request.transport =
            optionalString(body(), "wireguard_transport", 32).value_or(kPlainWireGuard);
        if (!isWireGuardTransport(request.transport) ||
            (request.protocol != Protocol::wireguard && request.transport != kPlainWireGuard)) {
            throw badRequest("invalid_transport");
        }
        return request;
    }

    TimePoint leaseEnd(const Account& account) const {
        return std::min(now_ + state_.settings.leaseTtl, account.access.endsAt);
    }

    Json reserveLease() {
        const Account& account = accountOfBody();
        const ReservationRequest request = reservationOfBody(account);
        if (Lease* earlier = state_.leases.repeated(request, now_))
            return leaseJson(*earlier);

        const Device* device = state_.devices.byId(request.deviceId);
        if (!device || device->accountId != account.id)
            throw notFound("device_not_found");
        if (device->revoked)
            throw forbidden("device_revoked");
        if (!account.access.activeAt(now_))
            throw forbidden("vpn_access_required");
        if (!state_.catalog.offered(request.protocol) ||
            (request.protocol == Protocol::wireguard &&
             !state_.catalog.offersTransport(request.transport))) {
            throw forbidden("protocol_unavailable");
        }
        return leaseJson(state_.leases.reserve(request, now_, state_.settings.leaseActivationDelay,
                                               leaseEnd(account), account.access.connectionLimit,
                                               state_.servers));
    }

    Lease& leaseOf(const Account& account, const std::string& leaseId) {
        if (!isUuid4(leaseId))
            throw badRequest("invalid_lease_id");
        Lease* lease = state_.leases.find(leaseId, now_);
        if (!lease || lease->accountId != account.id)
            throw notFound("lease_not_found");
        return *lease;
    }

    Json readLease() {
        const Account& account = signedInAccount();
        const auto leaseId = queryValue(request_, "lease_id");
        if (!leaseId)
            throw badRequest("invalid_lease_id");
        return leaseJson(leaseOf(account, *leaseId));
    }

    // A lease may only run while its account, device and protocol still allow it.
    bool stillEntitled(const Account& account, const Lease& lease) {
        const Device* device = state_.devices.byId(lease.deviceId);
        return account.access.activeAt(now_) && device && !device->revoked &&
               state_.catalog.offered(lease.protocol) &&
               (lease.protocol != Protocol::wireguard ||
                state_.catalog.offersTransport(lease.transport));
    }

    Json renewLease() {
        const Account& account = accountOfBody();
        Lease& lease = leaseOf(account, requireString(body(), "lease_id", 64));
        if (stillEntitled(account, lease)) {
            state_.leases.renew(lease, now_, leaseEnd(account));
        } else {
            state_.leases.revoke(lease, now_, state_.settings.leaseRevokeDelay);
        }
        return leaseJson(lease);
    }

    Json revokeLease() {
        const Account& account = accountOfBody();
        Lease& lease = leaseOf(account, requireString(body(), "lease_id", 64));
        state_.leases.revoke(lease, now_, state_.settings.leaseRevokeDelay);
        return leaseJson(lease);
    }

    // ---- social sign-in ----

    Json socialProviders() {
        const auto platform = queryValue(request_, "platform");
        if (!platform || !isClientPlatform(*platform))
            throw badRequest("unsupported_platform");
        Json providers = Json::array();
        for (const auto& provider : state_.social.providers()) {
            providers.push_back(
                {{"provider", provider.name}, {"browser_enabled", provider.browserEnabled}});
        }
        return {{"schema_version", 1}, {"platform", *platform}, {"providers", providers}};
    }

    SocialProvider& providerOfBody() {
        SocialProvider* provider = state_.social.provider(requireString(body(), "provider", 32));
        if (!provider)
            throw badRequest("unsupported_provider");
        return *provider;
    }

    Json socialChallenge() {
        const SocialProvider& provider = providerOfBody();
        const std::string platform = requireString(body(), "platform", 16);
        const std::string purpose = requireString(body(), "purpose", 16);
        const std::string mode = requireString(body(), "mode", 16);
        const std::string challenge = requireString(body(), "code_challenge", 128);
        static const std::regex challengeShape("^[A-Za-z0-9_-]{43}$");
        if (!isClientPlatform(platform))
            throw badRequest("unsupported_platform");
        if (purpose != "login" && purpose != "link")
            throw badRequest("invalid_purpose");
        if (mode != "browser")
            throw badRequest("unsupported_mode");
        if (!std::regex_match(challenge, challengeShape))
            throw badRequest("invalid_code_challenge");
        if (!provider.browserEnabled)
            throw forbidden("social_provider_unavailable");

        std::string accountId;
        const bool linking = purpose == "link";
        if (linking != body().contains("password")) {
            throw badRequest().because(linking ? "a link challenge without \"password\""
                                               : "a login challenge with \"password\"");
        }
        if (!linking)
            refuseTokenOutsideLinking();
        if (linking) {
            const Account& account = signedInAccount();
            if (!verifyPassword(account.password, requireString(body(), "password", 1024))) {
                throw unauthorized("invalid_credentials");
            }
            accountId = account.id;
        }
        const auto ttl = std::clamp(state_.settings.socialAttemptTtl, std::chrono::seconds(1),
                                    std::chrono::seconds(300));
        const SocialAttempt& attempt = state_.social.start(provider, linking, accountId, challenge,
                                                           platform, request_.origin, now_, ttl);
        return {{"state", attempt.state},
                {"nonce", attempt.nonce},
                {"client_id", provider.clientId},
                {"authorization_url", attempt.authorizationUrl},
                {"expires_in", ttl.count()}};
    }

    Json socialComplete() {
        const std::string state = requireString(body(), "state", 128);
        const std::string verifier = requireString(body(), "code_verifier", 128);
        SocialAttempt* attempt = state_.social.byState(state);
        if (!attempt)
            throw notFound("social_challenge_not_found");
        if (!attempt->linking)
            refuseTokenOutsideLinking();
        if (base64Url(sha256(verifier)) != attempt->codeChallenge) {
            throw badRequest("invalid_code_verifier");
        }
        if (attempt->expiresAt <= now_) {
            state_.social.finish(state);
            throw ApiError(410, "social_challenge_expired");
        }
        if (attempt->linking && signedInAccount().id != attempt->accountId) {
            throw forbidden("social_account_mismatch");
        }
        if (attempt->outcome == SocialOutcome::pending) {
            return {{"pending", true}, {"retry_after", kSocialRetryAfter}};
        }
        const SocialAttempt settled = *attempt;
        state_.social.finish(state);
        if (settled.outcome == SocialOutcome::denied)
            throw badRequest("social_auth_cancelled");
        return settled.linking ? finishLink(settled) : finishSocialLogin(settled);
    }

    // A social sign-in is sent without a token; only linking to a signed-in account takes one.
    void refuseTokenOutsideLinking() const {
        if (!request_.bearer.empty()) {
            throw badRequest("unexpected_authorization")
                .because("an Authorization header on a social sign-in that links nothing");
        }
    }

    Json finishLink(const SocialAttempt& attempt) {
        const Account* holder = state_.accounts.bySocial(attempt.provider, attempt.subject);
        if (holder && holder->id != attempt.accountId)
            throw conflict("social_identity_conflict");
        Account* account = state_.accounts.byId(attempt.accountId);
        if (!account)
            throw unauthorized();
        account->socialLinks[attempt.provider] = attempt.subject;
        return {{"provider", attempt.provider}, {"linked", true}};
    }

    Json finishSocialLogin(const SocialAttempt& attempt) {
        const Account* account = state_.accounts.bySocial(attempt.provider, attempt.subject);
        if (!account)
            throw forbidden("social_account_not_linked");
        if (account->deletion)
            throw conflict("account_deletion_pending");
        const std::string label = "KIVO " + attempt.platform;
        return sessionAnswer(
            state_.tokens.open(account->id, attempt.platform, label, now_, state_.settings));
    }

    Json socialLinks() {
        const Account& account = signedInAccount();
        Json links = Json::array();
        for (const auto& provider : state_.social.providers()) {
            links.push_back({{"provider", provider.name},
                             {"linked", account.socialLinks.count(provider.name) > 0}});
        }
        return {{"links", links}};
    }

    Json socialUnlink() {
        Account& account = signedInAccount();
        const SocialProvider& provider = providerOfBody();
        if (!verifyPassword(account.password, requireString(body(), "password", 1024))) {
            throw unauthorized("invalid_credentials");
        }
        account.socialLinks.erase(provider.name);
        return {{"provider", provider.name}, {"linked", false}};
    }

    // ---- usage ----

    Json usage() { return usageAnswer(state_, signedInAccount().id, request_, now_); }

    GatewayState& state_;
    const ApiRequest& request_;
    const TimePoint now_;
};

}  // namespace

ApiReply handleUserRequest(GatewayState& state, const ApiRequest& request) {
    try {
        enforceRequestShape(request);
    } catch (const ApiError& error) {
        return {error.status(), error.body(), error.reason()};
    }
    if (auto reply = handleSignupRequest(state, request))
        return *reply;
    // The boards have routes of their own (a board and a post in the path).
    if (isBoardRoute(request.route))
        return handleBoardRequest(state, request);
    try {
        purgeDeletedAccounts(state, state.clock.now());
        return UserApi(state, request).dispatch();
    } catch (const ApiError& error) {
        return {error.status(), error.body(), error.reason()};
    } catch (const nlohmann::json::exception&) {
        return {400, {{"error", "invalid_request"}}, "a member the handler read was malformed"};
    }
}

}  // namespace kivo::gateway
