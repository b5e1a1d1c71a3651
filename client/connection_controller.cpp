/*
 * Runs the VPN connection screen's logic. It turns failures into user-facing sentences with a
 * diagnostic line, and drives connect, disconnect, reconnect, sign-out and deleted-account cleanup
 * as coroutines over the injected api, devices, leases, vpn and routing services. User actions go
 * through _perform, which sets busy_, shows the progress text, catches any failure into errorText_
 * and redraws. A timer-driven _poll reads the native tunnel state, reloads configuration
 * periodically, renews leases and disconnects through _enforce when access, protocol support or a
 * lease has ended. The shared flags busy_, polling_, releasing_ and followingTransition_ keep
 * these sequences from stepping on each other. Every coroutine re-checks a QPointer, disposed_ and
 * the api generation after each await, because dispose, destruction or a sign-out can happen while
 * it is suspended.
 */
#include "client/connection_controller.h"
#include "embedding/channel_errors.h"

#include <QRegularExpression>
#include <algorithm>
#include <map>

#include "client/client_leases.h"
#include "client/errors.h"
#include "client/gateway_api.h"
#include "client/wireguard_devices.h"
#include "client/wireguard_transport.h"

namespace kivo {
namespace {

using std::chrono::milliseconds;
// The smallest positive Duration; a lease or access remainder below it is treated as already over,
// so the native engine is never given a zero grant.
constexpr Duration kOneMicrosecond{1};
// How often, and how long at most, a reconnect the person asked for waits for a poll to end.
constexpr std::chrono::milliseconds kPollSettleCheck{20};
// After the 10000 ms limit (about 500 checks of 20 ms), the reconnect goes ahead even if polling_
// is still set; only busy_ stops it.
constexpr std::chrono::milliseconds kPollSettleLimit{10000};

// Failure texts keyed by code; one lookup, checked as a table by the tests.
const std::map<QString, QString>& sentenceTable() {
    // The immediately invoked lambda fills the map once, on the first call; initialisation of a
    // function-local static is thread-safe.
    static const std::map<QString, QString> table = [] {
        std::map<QString, QString> t;
        // Maps each listed code to the same sentence; emplace keeps an existing entry, so a code
        // listed twice keeps its first sentence.
        const auto add = [&t](std::initializer_list<const char*> codes, const char* sentence) {
            for (const char* code : codes)
                t.emplace(QString::fromUtf8(code), QString::fromUtf8(sentence));
        };
        // Several codes may share one sentence, so the screen text alone does not tell which code
        // occurred; _diagnostic adds the code itself.
        add({"invalid_credentials", "unauthorized", "invalid_refresh_token"},
            "로그인이 필요합니다. 계정 정보를 확인해 주세요.");
        add({"account_deletion_expired"},
            "탈퇴 취소 기간이 지났습니다. 영구 삭제 전 복구는 관리자에게 문의해 주세요.");
        add({"invalid_recovery_token"}, "복구 인증 시간이 지났습니다. 다시 로그인해 주세요.");
        add({"account_recovery_unavailable"},
            "현재 계정은 복구할 수 없습니다. 처리 상태를 관리자에게 확인해 주세요.");
        add({"account_restored_login_required"}, "탈퇴가 취소되었습니다. 다시 로그인해 주세요.");
        add({"network_unavailable", "network_timeout"},
            "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요.");
        add({"vpn_password_unavailable"},
            "IKEv2 인증 정보를 준비하지 못했습니다. 잠시 후 다시 시도해 주세요.");
        add({"vpn_access_required"}, "사용 가능한 이용권이 필요합니다.");
        add({"lease_not_found", "lease_closed"},
            "연결 권한이 종료됐습니다. 연결 버튼을 눌러 다시 요청해 주세요.");
        add({"lease_pending"},
            "서버에서 연결을 준비하고 있습니다. 잠시 후 연결을 다시 눌러 주세요.");
        add({"device_release_pending", "address_or_device_in_use", "port_or_device_in_use"},
            "이전 연결 권한을 종료하고 있습니다. 잠시 후 다시 연결해 주세요.");
        add({"request_conflict"},
            "저장된 연결 요청이 서버 기록과 일치하지 않습니다. 오류코드를 확인해 주세요.");
        add({"device_not_found"}, "서버에서 이 기기의 연결 등록을 찾지 못했습니다.");
        add({"device_revoked"},
            "이 기기의 등록이 해제됐습니다. 연결 버튼을 눌러 다시 등록해 주세요.");
        add({"device_key_unavailable", "lease_key_unavailable"},
            "이 기기의 연결 설정을 안전하게 읽지 못했습니다. 앱 데이터를 유지한 채 복구가 "
            "필요합니다.");
        add({"consent_denied"}, "VPN 연결 권한이 허용되지 않았습니다.");
        add({"logout_cleanup_failed"},
            "기기의 로그인 정보 삭제와 서버 로그아웃이 끝나지 않았습니다. 앱을 닫기 전에 기기 "
            "잠금과 "
            "인터넷 연결을 확인한 뒤 정리를 다시 시도해 주세요.");
        add({"logout_local_cleanup_failed"},
            "서버 로그아웃은 확인했지만 기기의 로그인 정보를 삭제하지 못했습니다. 기기 잠금을 "
            "해제한 뒤 "
            "정리를 다시 시도해 주세요.");
        add({"logout_server_cleanup_failed"},
            "기기의 로그인 정보는 삭제했지만 서버 로그아웃을 확인하지 못했습니다. 앱을 닫기 전에 "
            "인터넷 "
            "연결을 확인한 뒤 정리를 다시 시도해 주세요.");
        add({"logout_incomplete"}, "로그아웃 정리를 먼저 마쳐 주세요.");
        add({"secure_storage_unavailable"},
            "이 기기에 로그인 정보를 안전하게 저장하지 못했습니다.");
        add({"protocol_unavailable", "unsupported_device"},
            "이 기기에서는 선택한 프로토콜을 아직 지원하지 않습니다.");
        add({"invalid_response"}, "서버의 연결 응답을 확인하지 못했습니다.");
        add({"unsupported_routing_policy"},
            "저장된 패스 예외가 이 기기·프로토콜에서 지원되지 않거나 VPN 주소·DNS와 충돌합니다. "
            "VPN 패스 "
            "설정을 확인해 주세요.");
        add({"invalid_routing_policy", "routing_policy_conflict"},
            "패스 예외가 VPN 주소 또는 DNS 설정과 충돌합니다. VPN 패스 설정을 확인해 주세요.");
        add({"routing_application_unavailable", "routing_application_changed"},
            "패스한 앱이 삭제되거나 변경됐습니다. 앱 목록에서 다시 선택해 주세요.");
        add({"routing_storage_unavailable", "routing_policy_unavailable"},
            "저장된 패스 설정을 안전하게 읽지 못했습니다. 기기 잠금과 저장소 상태를 확인해 "
            "주세요.");
        add({"system_extension_approval_required"},
            "시스템 설정에서 키본 네트워크 확장을 허용한 뒤 다시 연결해 주세요. 재시동이 요청되면 "
            "먼저 "
            "재시동해 주세요.");
        add({"system_extension_unavailable"},
            "키본 앱을 응용 프로그램 폴더에 설치하고 네트워크 확장 권한을 확인해 주세요.");
        add({"engine_busy"}, "이전 VPN 연결을 해제한 뒤 다시 시도해 주세요.");
        add({"engine_unavailable", "ss_start_failed", "ss_engine_failed"},
            "기기에서 VPN 엔진을 시작하지 못했습니다.");
        add({"ss_endpoint_resolution_failed"},
            "VPN 서버 주소를 찾지 못했습니다. 인터넷 연결을 확인해 주세요.");
        add({"ss_tun_failed"}, "기기에서 VPN 연결 권한을 확인해 주세요.");
        add({"ss_tunnel_unreachable"}, "Shadowsocks 터널에서 인터넷 응답을 받지 못했습니다.");
        add({"ike_tunnel_unreachable"}, "IKEv2 터널에서 인터넷 응답을 받지 못했습니다.");
        add({"ike_auth_failed"}, "IKEv2 인증에 실패했습니다. 다시 로그인한 뒤 연결해 주세요.");
        add({"ike_server_identity_failed"}, "IKEv2 서버 인증서를 확인하지 못했습니다.");
        add({"ike_negotiation_timeout", "ike_server_unreachable"},
            "IKEv2 서버가 응답하지 않습니다. 다른 네트워크에서 다시 시도해 주세요.");
        add({"ike_tunnel_lost"}, "IKEv2 연결이 종료됐습니다. 다시 연결해 주세요.");
        add({"ike_endpoint_resolution_failed"}, "IKEv2 서버 주소를 찾지 못했습니다.");
        add({"ike_engine_failed", "ike_start_failed", "ike_engine_stopped", "ike_service_stopped"},
            "IKEv2 엔진이 종료됐습니다. 다시 연결해 주세요.");
        add({"rate_limited", "auth_principal_locked"}, "잠시 후 다시 시도해 주세요.");
        return t;
    }();
    return table;
}

// Returned for any code missing from the table, including the empty code that errorCode gives for
// exceptions of any other type.
const QString kGenericSentence =
    QStringLiteral("요청을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요.");

// Maps an ApiException category to the step named in the diagnostic line; a category not listed
// here leaves the generic app step in place.
const std::map<QString, QString>& stepNames() {
    static const std::map<QString, QString> steps = {
        {"configuration", "연결 설정 조회"},     {"device_registration", "기기 등록"},
        {"lease_reservation", "연결 권한 요청"}, {"lease_status", "연결 권한 확인"},
        {"lease_release", "이전 연결 종료"},     {"lease_renewal", "연결 권한 갱신"},
        {"ike_credentials", "IKEv2 인증 준비"},  {"authentication", "로그인 확인"},
    };
    return steps;
}

// The code of an error as the screen sees it: an ApiException's or a platform error's code,
// otherwise empty.
QString errorCode(const std::exception_ptr& error) {
    // Rethrowing is how the dynamic type behind an exception_ptr is inspected; error must not be
    // null, because std::rethrow_exception requires a non-null pointer.
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        return e.code();
    } catch (const PlatformException& e) {
        return e.code();
    } catch (...) {
        return {};
    }
}

// API and platform failures are thrown as different types because _diagnostic labels them
// differently: only an ApiException carries a step category and an HTTP status.
[[noreturn]] void fail(const char* code) {
    throw ApiException(QString::fromUtf8(code));
}
[[noreturn]] void failPlatform(const char* code) {
    throw PlatformException(QString::fromUtf8(code));
}

// Only these three ApiException codes make _poll mark the current lease sessions as lost; the same
// text carried by a PlatformException yields false.
bool isLeaseLostCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        return e.code() == QLatin1String("lease_closed") ||
               e.code() == QLatin1String("lease_not_found") ||
               e.code() == QLatin1String("invalid_response");
    } catch (...) {
        return false;
    }
}

// Example: "lease_closed" and "lease_not_found" give the same sentence, and "" or any unknown code
// gives kGenericSentence.
QString errorSentence(const QString& code) {
    const auto& table = sentenceTable();
    const auto it = table.find(code);
    return it == table.end() ? kGenericSentence : it->second;
}

}  // namespace

// Returns an empty string unless the code is 1 to 64 lowercase letters or underscores, so empty
// codes and free-form platform text never reach the screen. Example: an ApiException with code
// "lease_closed", category "lease_status" and status 409 gives a new line, the lease_status step
// name, " · lease_closed" and " / HTTP 409".
QString _diagnostic(const std::exception_ptr& error) {
    const QString code = errorCode(error);
    static const QRegularExpression wellFormed(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z_]{1,64}")));
    if (!wellFormed.match(code).hasMatch())
        return {};
    // Default step for platform errors and any non-API exception; the catch below replaces it only
    // for ApiException.
    QString step = QStringLiteral("기기 VPN 시작/상태 확인");
    QString http;
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        step = QStringLiteral("앱 연결 준비");
        // An ApiException without a category, or with one absent from stepNames, keeps the generic
        // app-preparation step.
        if (e.category()) {
            const auto it = stepNames().find(*e.category());
            if (it != stepNames().end())
                step = it->second;
        }
        if (e.status())
            http = QStringLiteral(" / HTTP ") + QString::number(*e.status());
    } catch (...) {
    }
    // The leading newline puts the diagnostic on its own line below the sentence that _message
    // places before it.
    return QLatin1Char('\n') + step + QStringLiteral(" · ") + code + http;
}

// Sentence and diagnostic are both derived from the same exception, so they always name the same
// code.
QString _message(const std::exception_ptr& error) {
    return errorSentence(errorCode(error)) + _diagnostic(error);
}

// One wait on a timer of its own, ended early (on WindowClosedException) by dispose().
class ConnectionController::TimedWait {
public:
    // owner_ is referenced for the whole wait; the coroutine frame that holds this object must end
    // before the controller does, which dispose() ensures by resuming every registered wait.
    explicit TimedWait(ConnectionController& owner) : owner_(owner) {}
    // A wait destroyed along with its coroutine frame is removed here, so dispose() never resumes
    // a handle that is gone.
    ~TimedWait() { owner_.timedWaits_.remove(this); }
    TimedWait(const TimedWait&) = delete;
    TimedWait& operator=(const TimedWait&) = delete;

    // What the waiting coroutine awaits; a handle, as an awaiter may be copied.
    struct Ended {
        // A raw pointer is stored, so copies of the awaiter all drive the same TimedWait.
        TimedWait* wait;
        milliseconds duration;
        // The coroutine always suspends, so start() runs for every wait, even one of zero
        // duration.
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { wait->start(handle, duration); }
        // Runs after either the timer or close() resumes the coroutine; close() sets closed_
        // before resuming, so a disposed controller turns the wait into a WindowClosedException.
        void await_resume() const {
            if (wait->closed_)
                throw WindowClosedException("the connection controller was disposed");
        }
    };
    Ended after(milliseconds duration) { return {this, duration}; }

    // Stopping the timer first prevents its timeout from resuming the same handle a second time
    // after this resume.
    void close() {
        closed_ = true;
        timer_.stop();
        handle_.resume();
    }

private:
    // The wait is registered with its owner only once suspended, so dispose() only ever closes
    // waits that hold a valid handle.
    void start(std::coroutine_handle<> handle, milliseconds duration) {
        handle_ = handle;
        owner_.timedWaits_.insert(this);
        timer_.setSingleShot(true);
        // The lambda captures this; the timer is a member, so the connection ends when the wait is
        // destroyed.
        QObject::connect(&timer_, &QTimer::timeout, [this] { handle_.resume(); });
        timer_.start(duration);
    }

    ConnectionController& owner_;
    QTimer timer_;
    std::coroutine_handle<> handle_;
    bool closed_ = false;
};

// With no injected clock, a stopwatch started here is used; sleep_ may be empty, in which case
// _wait falls back to TimedWait. The poll timer is only configured here and starts running in
// startPolling.
ConnectionController::ConnectionController(Services services, Timing timing, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      clock_(timing.clock ? std::move(timing.clock) : startStopwatch()),
      sleep_(std::move(timing.sleep)) {
    pollTimer_.setInterval(timing.pollInterval);
    // The returned task is not awaited, so each tick starts a detached poll; _poll's own busy_,
    // polling_ and disposed_ checks keep runs from overlapping.
    QObject::connect(&pollTimer_, &QTimer::timeout, this, [this] { _poll(); });
}

// Disposing first resumes any suspended wait with WindowClosedException while the members it
// touches still exist.
ConnectionController::~ConnectionController() {
    dispose();
}

// Safe to call more than once: a second call finds timedWaits_ already empty.
void ConnectionController::dispose() {
    disposed_ = true;
    pollTimer_.stop();
    // Whatever waits ends now: after a window closes the event loop may never run again, and a
    // frame left suspended on a timer would never be freed.
    const auto waits = std::exchange(timedWaits_, {});
    for (TimedWait* wait : waits)
        wait->close();
}

// Calling this after dispose() does nothing, so a closed window never polls again.
void ConnectionController::startPolling() {
    if (!disposed_)
        pollTimer_.start();
}

// --- Derived values ------------------------------------------------------------------------

bool ConnectionController::signedIn() const {
    return services_.api->session() != nullptr;
}

quint64 ConnectionController::_generation() const {
    // Compared before and after awaits to detect that the session changed while a sequence was
    // suspended.
    return services_.api->generation();
}

bool ConnectionController::serverSupportsProtocol(VpnProtocol protocol) const {
    return serverSupports(config_, protocol, platformInfo_.wireguardTransports);
}

bool ConnectionController::hasAccess() const {
    // False until the first _reload stores a config; _needsAccess is also false then, so neither
    // connecting nor the access action is offered.
    return config_ && config_->active() && !config_->accessOver(configAge());
}

bool ConnectionController::_needsAccess() const {
    return config_ && (!config_->active() || config_->accessOver(configAge()));
}

// The access action is offered only while the tunnel is down and the host supports at least one
// protocol.
bool ConnectionController::_showAccessAction() const {
    return tunnelState_ == VpnState::disconnected && !hostProtocols_.isEmpty() && _needsAccess();
}

RoutingSupport ConnectionController::selectedRoutingSupport() const {
    return routingSupportOf(routingCapabilities_, selectedProtocol_);
}

// Example: with the tunnel connected, or the routing policy not loaded yet, every protocol is
// refused. IKEv2 is judged only by the config's own canConnect; other protocols need both active
// access and server support for the selected protocol.
bool ConnectionController::_canFeatureConnect(bool featuresBusy) const {
    if (featuresBusy || busy_ || polling_ || tunnelState_ != VpnState::disconnected ||
        !routingLoaded_)
        return false;
    if (!routingPolicy_.supportedBy(selectedRoutingSupport()) || !hostSupports(selectedProtocol_))
        return false;
    if (selectedProtocol_ == VpnProtocol::ikev2)
        return config_ && config_->canConnect(VpnProtocol::ikev2, configAge());
    return hasAccess() && serverSupportsProtocol(selectedProtocol_);
}

bool ConnectionController::canConnect(bool featuresBusy) const {
    // stoppingForInstall_ blocks a new connect while _stopForInstall brings the tunnel down.
    return _canFeatureConnect(featuresBusy) && !stoppingForInstall_;
}

bool ConnectionController::canDisconnect() const {
    // Disconnect is offered in any non-disconnected state, including failed and unknown.
    return !busy_ && !polling_ && !hostProtocols_.isEmpty() &&
           tunnelState_ != VpnState::disconnected;
}

QString ConnectionController::stateLabel() const {
    switch (tunnelState_) {
        case VpnState::disconnected:
            return QStringLiteral("연결되지 않음");
        case VpnState::connecting:
            return QStringLiteral("연결 중");
        case VpnState::connected:
            return QStringLiteral("연결됨");
        case VpnState::disconnecting:
            return QStringLiteral("연결 해제 중");
        case VpnState::failed:
            return QStringLiteral("연결 실패");
        case VpnState::unknown:
            // unknown falls through to the generic label after the switch, the same label any
            // unlisted value would get.
            break;
    }
    return QStringLiteral("연결 상태 확인 필요");
}

std::optional<QString> ConnectionController::statusText() const {
    // The native phase text wins while the native connect is running or no operation runs;
    // otherwise _perform's progress text is shown, then a fallback for transitional states.
    if ((nativeConnecting_ || !busy_) && phaseText_)
        return phaseText_;
    if (progressText_)
        return progressText_;
    if (tunnelState_ == VpnState::connecting)
        return QStringLiteral("VPN 연결을 확인하는 중입니다");
    if (tunnelState_ == VpnState::disconnecting)
        return QStringLiteral("VPN 연결을 해제하는 중입니다");
    return std::nullopt;
}

void ConnectionController::setSelectedProtocol(VpnProtocol protocol) {
    // No redraw when the protocol is unchanged.
    if (selectedProtocol_ == protocol)
        return;
    selectedProtocol_ = protocol;
    _redraw();
}

void ConnectionController::setErrorText(std::optional<QString> text) {
    // Emits errorTextChanged only on a real change; this signal is separate from changed().
    if (errorText_ == text)
        return;
    errorText_ = std::move(text);
    emit errorTextChanged();
}

void ConnectionController::_redraw() {
    if (!disposed_)
        emit changed();
}

void ConnectionController::_reportProgress(const QString& text) {
    // Repeating the same progress text causes no redraw.
    if (disposed_ || progressText_ == text)
        return;
    progressText_ = text;
    _redraw();
}

// Forgets both sessions without releasing their leases; callers do this only after revoking, or
// once the tunnel is down and no release is pending.
void ConnectionController::_dropSessions() {
    wgSession_.reset();
    clientKeySession_.reset();
}

QCoro::Task<void> ConnectionController::_wait(milliseconds duration) {
    // Checked first so that no wait starts after dispose(), since dispose() would never close it.
    if (disposed_)
        throw WindowClosedException("the connection controller was disposed");
    if (!sleep_) {
        // The TimedWait lives in the coroutine frame, and its destructor deregisters it whichever
        // way the wait ends.
        TimedWait wait(*this);
        auto ended = wait.after(duration);
        co_await ended;
        co_return;
    }
    // With an injected sleep_, no TimedWait is registered, so destruction or disposal is detected
    // after the sleep through the QPointer and disposed_.
    QPointer<ConnectionController> self(this);
    co_await sleep_(duration);
    if (!self || self->disposed_)
        throw WindowClosedException("the connection controller was disposed");
}

// --- _perform and the sequences --------------------------------------------------------------

QCoro::Task<void> ConnectionController::_perform(std::function<QCoro::Task<void>()> action,
                                                 QString progress) {
    // Wraps a user action: it marks busy, clears the old error, shows progress, runs the action,
    // reports any failure and finally clears busy and progress.
    QPointer<ConnectionController> self(this);
    if (!disposed_) {
        busy_ = true;
        // The previous failure is cleared so it is not shown beside the new operation's progress.
        setErrorText(std::nullopt);
        progressText_ = progress;
        _redraw();
    }
    try {
        co_await action();
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        if (self && !self->disposed_)
            self->setErrorText(_message(std::current_exception()));
    }
    // After destruction no member may be touched, and after dispose() no signals are sent, so
    // busy_ is left as it was.
    if (!self || self->disposed_)
        co_return;
    busy_ = false;
    progressText_.reset();
    _redraw();
    // Lets listeners republish their state once the operation has ended, whether it succeeded or
    // failed.
    emit publishDesktop();
}

QCoro::Task<void> ConnectionController::_connect() {
    QPointer<ConnectionController> self(this);
    co_await _perform([this] { return _connectTunnel(); },
                      QStringLiteral("서버 설정을 확인하는 중입니다"));
    // Started after success or failure alike; _followTransition returns at once unless the tunnel
    // is connecting or disconnecting.
    if (self)
        _followTransition();
}

QCoro::Task<void> ConnectionController::_disconnect() {
    co_await _perform([this] { return _disconnectTunnel(); },
                      QStringLiteral("VPN 연결을 해제하는 중입니다"));
}

QCoro::Task<void> ConnectionController::_logout() {
    co_await _perform([this] { return _clearSession(); }, QStringLiteral("로그아웃하는 중입니다"));
}

// Connect sequence: finish any pending release, reload config and routing, check access, gather
// credentials (an IKEv2 password, or a device registration, lease and key for the other
// protocols), compute the time to grant, start the native tunnel, store the lease session and read
// the state once.
QCoro::Task<void> ConnectionController::_connectTunnel() {
    QPointer<ConnectionController> self(this);
    // Taken before any await and compared just before the native connect, so a sign-out and
    // sign-in while suspended aborts with session_changed.
    const quint64 generation = _generation();
    // releasing_ remains set after a disconnect that stopped the tunnel but did not finish
    // revoking; that release is completed first, and its failure aborts the connect.
    if (releasing_)
        co_await _disconnectTunnel();
    if (!self)
        fail("session_changed");

    _reportProgress(QStringLiteral("서버 설정을 확인하는 중입니다"));
    // Reloading first makes the access and routing checks below use fresh server data.
    co_await _reload();
    if (!self)
        fail("session_changed");

    const VpnProtocol protocol = selectedProtocol_;
    // Missing access, missing server support and missing host support all report
    // vpn_access_required.
    if (!hasAccess() || !serverSupportsProtocol(protocol) || !hostSupports(protocol))
        fail("vpn_access_required");
    if (!routingLoaded_ || !routingPolicy_.supportedBy(selectedRoutingSupport()))
        failPlatform("unsupported_routing_policy");

    ProtocolConfig entry = *config_->protocol(protocol);
    Credentials credentials;
    std::optional<LeaseSession> session;
    // IKEv2 keeps the access time left; the other protocols narrow it to the lease time below.
    Duration grant = config_->accessLeft(configAge());

    if (protocol == VpnProtocol::ikev2) {
        if (!entry.configuration)
            fail("protocol_unavailable");
        _reportProgress(QStringLiteral("연결 인증 정보를 준비하는 중입니다"));
        const QString password = co_await services_.api->vpnPassword();
        if (!self)
            fail("session_changed");
        // IKEv2 passes a single "password" credential and no lease session, so it gets no renewals
        // and no lease revoke on disconnect.
        credentials.emplace_back(QStringLiteral("password"), password);
    } else {
        const std::optional<QString> accountId = config_->accountId();
        if (!accountId)
            fail("protocol_unavailable");
        _reportProgress(QStringLiteral("이 기기의 연결 정보를 준비하는 중입니다"));
        std::optional<RegisteredDevice> device =
            co_await services_.devices->localRegistered(*accountId);
        if (!self)
            fail("session_changed");
        // A device is registered only when none is stored locally for this account.
        if (!device) {
            device = co_await services_.devices->registerDevice(*accountId);
            if (!self)
                fail("session_changed");
        }
        const ClientLease lease = co_await _prepareLease(*accountId, device->deviceId);
        if (!self)
            fail("session_changed");
        if (!lease.isUsable())
            fail("protocol_unavailable");
        // Example: the lease has 30 minutes left and access 10 minutes, so grant becomes 10
        // minutes.
        const Duration leaseLeft = config_->leaseLeft(lease.expiresAt, configAge());
        if (leaseLeft < kOneMicrosecond)
            fail("lease_closed");
        grant = std::min(leaseLeft, config_->accessLeft(configAge()));
        // The deadline is the current clock plus the grant; lastRenewalAttempt starts at zero, so
        // the first renewal is not held back by the spacing rule.
        session = LeaseSession{protocol,      *accountId,           device->deviceId,
                               lease.leaseId, *lease.configuration, clock_() + grant,
                               Duration{0}};

        _reportProgress(QStringLiteral("연결 정보를 안전하게 불러오는 중입니다"));
        // WireGuard uses the device's private key; every other lease protocol uses a client key
        // fetched for this device and lease.
        if (protocol == VpnProtocol::wireguard) {
            const QString key = co_await services_.devices->privateKeyFor(*accountId, *device);
            credentials.emplace_back(QStringLiteral("private_key"), key);
        } else {
            const QString key =
                co_await services_.leases->activeClientKeyFor(*accountId, device->deviceId, lease);
            credentials.emplace_back(QStringLiteral("client_key"), key);
        }
        if (!self)
            fail("session_changed");
        // The server entry is replaced by the lease's configuration, marked enabled, while keeping
        // the WireGuard transports from the server entry.
        entry = ProtocolConfig{protocol, true, lease.configuration, entry.wireguardTransports};
    }

    // Recomputed because configAge has grown during the awaits above.
    const Duration accessLeft = config_->accessLeft(configAge());
    if (accessLeft < kOneMicrosecond)
        fail("vpn_access_required");
    // Example: access 10 min, grant 8 min, session deadline 7 min away, so the host is given 7
    // minutes.
    Duration remaining = std::min(accessLeft, grant);
    if (session) {
        const Duration sessionLeft = session->deadline - clock_();
        if (sessionLeft <= Duration{0})
            fail("lease_closed");
        remaining = std::min(remaining, sessionLeft);
    }
    if (disposed_ || _generation() != generation || !signedIn())
        fail("session_changed");

    // The stale phase is cleared; nativeConnecting_ lets statusText show the host's phases and
    // lets _poll read the state while this operation is still busy.
    phaseText_.reset();
    _reportProgress(QStringLiteral("기기에서 VPN을 시작하는 중입니다"));
    nativeConnecting_ = true;
    const std::optional<QString> leaseId =
        session ? std::optional<QString>(session->leaseId) : std::nullopt;
    try {
        co_await services_.vpn->connect(entry, credentials, leaseId, remaining, routingPolicy_);
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        if (self)
            self->nativeConnecting_ = false;
        throw;
    }
    if (!self)
        co_return;
    nativeConnecting_ = false;

    // The session is stored by kind: WireGuard in wgSession_, client-key protocols in
    // clientKeySession_. For IKEv2 both are cleared, and the lost flags start false for the new
    // session.
    const bool clientKey = session && usesClientKey(session->protocol);
    wgSession_ = clientKey ? std::nullopt : session;
    clientKeySession_ = clientKey ? session : std::nullopt;
    wgLeaseLost_ = false;
    clientKeyLeaseLost_ = false;

    _reportProgress(QStringLiteral("VPN 연결을 확인하는 중입니다"));
    // Usually finds the tunnel still connecting; _connect's _followTransition then follows it
    // until it settles.
    co_await _syncState();
}

// Reserves a lease and, while the server keeps it reserved, reads it again every kLeaseWait, at
// most kLeaseReads times, returning as soon as it is usable.
QCoro::Task<ClientLease> ConnectionController::_prepareLease(QString accountId, QString deviceId) {
    QPointer<ConnectionController> self(this);
    // A sign-out while the lease is prepared ends the wait at once, not with a failed read.
    const quint64 generation = _generation();
    // Checked before and after each wait, so a disposal or session change ends the loop with
    // session_changed instead of a failed read.
    const auto gone = [&] { return !self || self->disposed_ || _generation() != generation; };
    _reportProgress(QStringLiteral("연결 권한을 요청하는 중입니다"));
    const VpnProtocol protocol = selectedProtocol_;
    // Non-WireGuard protocols always send the default transport; WireGuard asks for the preferred
    // one common to the server and the platform, falling back to the default.
    QString transport = QString::fromLatin1(kWireGuardTransport);
    if (protocol == VpnProtocol::wireguard) {
        transport = preferredWireGuardTransport(config_, platformInfo_.wireguardTransports)
                        .value_or(QString::fromLatin1(kWireGuardTransport));
    }
    ClientLease lease =
        co_await services_.leases->reserve(accountId, deviceId, protocol, transport);
    // Each pass checks the lease, waits and reads again, so the server is read up to kLeaseReads
    // times after the reservation, and the last read is checked after the loop.
    for (int attempt = 0; attempt < kLeaseReads; ++attempt) {
        if (gone())
            fail("session_changed");
        if (lease.isUsable())
            co_return lease;
        // Any state other than reserved that is not usable ends the attempt as lease_closed.
        if (lease.state != LeaseState::reserved)
            fail("lease_closed");
        // Access that runs out during the wait stops the loop instead of waiting out every read.
        if (!config_ || config_->accessOver(configAge()))
            fail("vpn_access_required");
        _reportProgress(QStringLiteral("서버에서 연결을 준비하는 중입니다"));
        co_await _wait(kLeaseWait);
        if (gone())
            fail("session_changed");
        lease = co_await services_.leases->read(accountId, deviceId, protocol);
    }
    if (lease.isUsable())
        co_return lease;
    fail("lease_pending");
}

QCoro::Task<void> ConnectionController::_disconnectTunnel() {
    QPointer<ConnectionController> self(this);
    // Snapshots of the sessions are used for revoking; releasing_ is set only when a session
    // exists and tells _poll not to drop them while the release is unfinished.
    const std::optional<LeaseSession> wg = wgSession_;
    const std::optional<LeaseSession> clientKey = clientKeySession_;
    releasing_ = wg.has_value() || clientKey.has_value();

    co_await services_.vpn->disconnect();
    const Duration start = clock_();
    // Polls the host every kDisconnectCheck until the tunnel is down; an unknown state or
    // kDisconnectLimit elapsing fails with engine_busy and leaves releasing_ set.
    while (self && !self->disposed_) {
        co_await _syncState();
        if (!self || self->disposed_)
            break;
        if (tunnelState_ == VpnState::disconnected)
            break;
        if (tunnelState_ == VpnState::unknown || clock_() - start >= kDisconnectLimit)
            failPlatform("engine_busy");
        co_await _wait(kDisconnectCheck);
    }
    // Also covers a disposal that ended the loop early.
    if (!self || self->disposed_ || tunnelState_ != VpnState::disconnected)
        failPlatform("engine_busy");

    // WireGuard is revoked before the client-key lease; a failure in either leaves releasing_ and
    // both sessions in place for the next connect to retry.
    if (wg)
        co_await _revokeAndWait(wg->accountId, wg->deviceId, VpnProtocol::wireguard);
    if (clientKey)
        co_await _revokeAndWait(clientKey->accountId, clientKey->deviceId, clientKey->protocol);
    if (!self)
        co_return;
    _dropSessions();
    releasing_ = false;
}

// Revokes the lease, then reads it every kLeaseWait until it is closed; once kReleaseLimit has
// passed, or on disposal, it fails with lease_pending.
QCoro::Task<void> ConnectionController::_revokeAndWait(QString accountId, QString deviceId,
                                                       VpnProtocol protocol) {
    QPointer<ConnectionController> self(this);
    ClientLease lease = co_await services_.leases->revoke(accountId, deviceId, protocol);
    const Duration start = clock_();
    for (;;) {
        if (lease.isClosed())
            co_return;
        if (!self || self->disposed_ || clock_() - start >= kReleaseLimit)
            fail("lease_pending");
        co_await _wait(kLeaseWait);
        if (!self || self->disposed_)
            fail("lease_pending");
        lease = co_await services_.leases->read(accountId, deviceId, protocol);
    }
}

QCoro::Task<bool> ConnectionController::_stopForInstall() {
    // Refuses, returning false, while any operation, poll or earlier stop is running.
    if (busy_ || polling_ || stoppingForInstall_)
        co_return false;
    QPointer<ConnectionController> self(this);
    stoppingForInstall_ = true;
    emit publishDesktop();
    // _disconnect reports failures only through errorText_, so success is judged below from the
    // tunnel state and releasing_.
    co_await _disconnect();
    if (!self)
        co_return false;
    // True only when the tunnel is down and every lease was released.
    const bool stopped = tunnelState_ == VpnState::disconnected && !releasing_;
    stoppingForInstall_ = false;
    emit publishDesktop();
    co_return stopped;
}

// Best effort: the disconnect, the social-login cancel and the server logout each run even if an
// earlier step failed, local config and routing are cleared regardless, and only the last failure
// is rethrown.
QCoro::Task<void> ConnectionController::_clearSession() {
    QPointer<ConnectionController> self(this);
    std::exception_ptr lastFailure;
    // The tunnel is only touched when the host supports some protocol.
    if (!hostProtocols_.isEmpty()) {
        try {
            co_await services_.vpn->disconnect();
            if (self)
                co_await _syncState();
        } catch (const ChannelClosedException&) {
            throw;  // the window is closing: nothing here may run
        } catch (...) {
            lastFailure = std::current_exception();
        }
    }
    if (services_.cancelSocialLogin) {
        try {
            co_await services_.cancelSocialLogin();
        } catch (const ChannelClosedException&) {
            throw;  // the window is closing: nothing here may run
        } catch (...) {
            lastFailure = std::current_exception();
        }
    }
    try {
        co_await services_.api->logout();
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        lastFailure = std::current_exception();
    }
    if (self) {
        config_.reset();
        routingAccount_.reset();
        routingLoaded_ = false;
        routingPolicy_ = VpnRoutingPolicy();
    }
    if (lastFailure)
        std::rethrow_exception(lastFailure);
}

// Clears the session, waits up to kDisconnectLimit for a tunnel still disconnecting, and fails
// with local_cleanup_pending if it is not down. Config is reset and eraseAccountData runs even
// after a failure; an exception from eraseAccountData propagates instead of the held failure.
QCoro::Task<void> ConnectionController::_clearDeletedAccount(QString accountId) {
    QPointer<ConnectionController> self(this);
    std::exception_ptr failure;
    try {
        co_await _clearSession();
        // A tunnel takes a moment to stop: only one still up after the disconnect limit is left
        // pending, not one that is merely on its way down.
        const Duration start = clock_();
        while (self && !self->disposed_ && !hostProtocols_.isEmpty() &&
               tunnelState_ == VpnState::disconnecting && clock_() - start < kDisconnectLimit) {
            co_await _wait(kDisconnectCheck);
            if (self && !self->disposed_)
                co_await _syncState();
        }
        if (self && !hostProtocols_.isEmpty() && tunnelState_ != VpnState::disconnected)
            fail("local_cleanup_pending");
        if (self)
            _dropSessions();
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        config_.reset();
    if (services_.eraseAccountData)
        co_await services_.eraseAccountData(accountId);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> ConnectionController::_reconnectWithPolicy(VpnProtocol protocol,
                                                             std::optional<QString> accountId,
                                                             quint64 generation) {
    // Built before the co_await: GCC 12 destroyed the captured account of a lambda made inside
    // one twice, which freed the configuration's text under it.
    std::function<QCoro::Task<void>()> steps = [this, protocol, accountId, generation] {
        return _reconnectSteps(protocol, accountId, generation);
    };
    QPointer<ConnectionController> self(this);
    // The person asked for this reconnect: a poll still reading the state ends within moments,
    // so it is waited for instead of the request being dropped.
    const Duration pollWaitStart = clock_();
    // Waits in kPollSettleCheck steps for a running poll to finish, bounded by kPollSettleLimit.
    while (self && !self->disposed_ && polling_ && clock_() - pollWaitStart < kPollSettleLimit)
        co_await _wait(kPollSettleCheck);
    // A reconnect arriving while another operation is busy is dropped silently.
    if (!self || self->disposed_ || busy_)
        co_return;
    co_await _perform(std::move(steps), QStringLiteral("새 패스 설정으로 재연결하는 중입니다"));
    if (self)
        _followTransition();
}

// Reconnects only a connected tunnel still on the requested protocol, and only if the generation
// and account are unchanged after the disconnect.
QCoro::Task<void> ConnectionController::_reconnectSteps(VpnProtocol protocol,
                                                        std::optional<QString> accountId,
                                                        quint64 generation) {
    if (selectedProtocol_ != protocol || tunnelState_ != VpnState::connected)
        failPlatform("engine_busy");
    QPointer<ConnectionController> self(this);
    co_await _disconnectTunnel();
    if (!self)
        fail("session_changed");
    const std::optional<QString> account = config_ ? config_->accountId() : std::nullopt;
    if (_generation() != generation || account != accountId || !signedIn())
        fail("session_changed");
    // Set again so that _connectTunnel, which reads selectedProtocol_, connects with the protocol
    // this reconnect was asked for.
    selectedProtocol_ = protocol;
    co_await _connectTunnel();
}

// The policy is saved only while the same signed-in account is current; if that changes during the
// save, the stored policy is written but not applied locally.
QCoro::Task<void> ConnectionController::_saveRouting(QString accountId, quint64 generation,
                                                     VpnRoutingPolicy policy) {
    QPointer<ConnectionController> self(this);
    const auto stillCurrent = [&] {
        return self && !self->disposed_ && _generation() == generation && signedIn() && config_ &&
               config_->accountId() == accountId;
    };
    if (!stillCurrent())
        fail("session_changed");
    co_await services_.routing->save(accountId, policy);
    if (!stillCurrent())
        fail("session_changed");
    routingPolicy_ = policy;
    routingAccount_ = accountId;
    routingLoaded_ = true;
    _redraw();
}

// --- Poll ------------------------------------------------------------------------------------

QCoro::Task<void> ConnectionController::_queryHost() {
    QPointer<ConnectionController> self(this);
    // Three host reads fill the protocols, platform info and routing capabilities; hostProtocols_
    // is replaced as a whole.
    const QList<VpnProtocol> protocols = co_await services_.vpn->protocols();
    if (!self)
        co_return;
    hostProtocols_ = QSet<VpnProtocol>(protocols.begin(), protocols.end());
    platformInfo_ = co_await services_.vpn->platformInfo();
    if (!self)
        co_return;
    routingCapabilities_ = co_await services_.vpn->routingCapabilities();
}

QCoro::Task<void> ConnectionController::_poll() {
    // While busy, only a native connect lets the poll run, and then it only reads the state;
    // renewals, reloads and session dropping wait for an idle poll.
    const bool wasBusy = busy_;
    if ((wasBusy && !nativeConnecting_) || polling_ || disposed_)
        co_return;
    QPointer<ConnectionController> self(this);
    polling_ = true;
    try {
        if (!hostProtocols_.isEmpty())
            co_await _syncState();
        if (self && !wasBusy) {
            // Sessions of a tunnel that is down are forgotten unless a release is still pending.
            if (tunnelState_ == VpnState::disconnected && !releasing_)
                _dropSessions();
            if (signedIn()) {
                // The counter advances only while signed in; example: with kReloadEvery of 5, the
                // 5th, 10th and 15th signed-in polls reload.
                ++pollCounter_;
                if (pollCounter_ % kReloadEvery == 0)
                    co_await _reload();
            }
            if (self)
                co_await _renewWgIfNeeded();
            if (self)
                co_await _renewClientKeyIfNeeded();
        }
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (self) {
            setErrorText(_message(error));
            // A lost lease marks the existing sessions, so the _enforce below disconnects the
            // tunnel in this same poll.
            if (isLeaseLostCode(error)) {
                if (wgSession_)
                    wgLeaseLost_ = true;
                if (clientKeySession_)
                    clientKeyLeaseLost_ = true;
            }
        }
    }
    if (!self)
        co_return;
    // Enforcement runs even after a failure above, so an expired or lost session is always acted
    // on.
    co_await _enforce();
    if (!self)
        co_return;
    // The lost flags are cleared only once the tunnel is down, so they keep forcing disconnects
    // until then.
    if (tunnelState_ == VpnState::disconnected && !releasing_) {
        _dropSessions();
        wgLeaseLost_ = false;
        clientKeyLeaseLost_ = false;
    }
    // polling_ is cleared only after enforcement, keeping other polls and transition reads out
    // while it runs.
    polling_ = false;
    if (disposed_)
        co_return;
    _redraw();
    // tick_ counts completed polls that were not disposed.
    ++tick_;
    emit ticked(tick_);
    emit publishDesktop();
}

// The connect ends with one read of the state, which usually still finds the tunnel on its way
// up; left to the 2 s poll, "연결됨" would then show up to two seconds after the tunnel is up.
// So the tunnel is followed the way the disconnect follows it, until it settles, every
// kTransitionCheck (the disconnect's 250 ms still left "연결됨" a mean 125 ms behind the
// tunnel). Each read is a poll's first step alone: the poll keeps its own timing, counter,
// renewals and enforcement, and a read is skipped while an operation or a poll runs.
QCoro::Task<void> ConnectionController::_followTransition() {
    const auto transitional = [this] {
        return tunnelState_ == VpnState::connecting || tunnelState_ == VpnState::disconnecting;
    };
    // Only one follower runs at a time, and only while the host supports some protocol and the
    // tunnel is in transition.
    if (followingTransition_ || disposed_ || hostProtocols_.isEmpty() || !transitional())
        co_return;
    QPointer<ConnectionController> self(this);
    followingTransition_ = true;
    const Duration start = clock_();
    while (clock_() - start < kDisconnectLimit) {
        co_await _wait(kTransitionCheck);
        if (!self || self->disposed_)
            co_return;
        // Reads are skipped while an operation or poll runs, but the time limit keeps counting.
        if (busy_ || polling_)
            continue;
        if (!transitional())
            break;
        // Setting polling_ makes _poll and other readers skip while this read runs.
        polling_ = true;
        bool failed = false;
        try {
            co_await _syncState();
        } catch (const ChannelClosedException&) {
            throw;  // the window is closing: nothing here may run
        } catch (...) {
            failed = true;  // the next poll reads the state again and says what failed
        }
        if (!self || self->disposed_)
            co_return;
        polling_ = false;
        _redraw();
        emit publishDesktop();
        if (failed || !transitional())
            break;
    }
    followingTransition_ = false;
}

// Says why the tunnel must be closed, or nothing. Priority: WireGuard lease ended, client-key
// lease ended, access over, protocol withdrawn, signed out.
std::optional<QString> ConnectionController::_enforcementText() const {
    const Duration now = clock_();
    const bool accessOver = config_ && (!config_->active() || config_->accessOver(configAge()));
    const bool withdrawn = config_ && !serverSupportsProtocol(selectedProtocol_);
    const auto sessionEnded = [&](const std::optional<LeaseSession>& s, bool lost) {
        if (!s)
            return false;
        const bool accountChanged = !config_ || config_->accountId() != s->accountId;
        // A session has ended when it is marked lost, when its deadline has been reached (at
        // exactly the deadline counts), or when config is missing or names another account.
        return lost || !(now < s->deadline) || accountChanged;
    };
    const bool wgEnded = sessionEnded(wgSession_, wgLeaseLost_) || wgLeaseLost_;
    const bool clientKeyEnded =
        sessionEnded(clientKeySession_, clientKeyLeaseLost_) || clientKeyLeaseLost_;
    if (!(!signedIn() || accessOver || withdrawn || wgEnded || clientKeyEnded))
        return std::nullopt;
    if (wgEnded)
        return QStringLiteral("WireGuard 연결 권한이 만료되어 연결을 해제했습니다.");
    if (clientKeyEnded) {
        // Uses the session's protocol for the label when there is one, otherwise the selected
        // protocol.
        const VpnProtocol p = clientKeySession_ ? clientKeySession_->protocol : selectedProtocol_;
        return label(p) + QStringLiteral(" 연결 권한이 만료되어 연결을 해제했습니다.");
    }
    if (accessOver)
        return QStringLiteral("이용권이 만료되어 VPN 연결을 해제했습니다.");
    if (withdrawn)
        return QStringLiteral("선택한 프로토콜을 사용할 수 없어 연결을 해제했습니다.");
    return QStringLiteral("로그인이 필요합니다.");
}

// Acts only while the host supports some protocol and the tunnel is up. A failed disconnect sets
// the state to unknown and shows nothing, leaving the next poll's state read to correct it.
QCoro::Task<void> ConnectionController::_enforce() {
    if (hostProtocols_.isEmpty() || tunnelState_ == VpnState::disconnected)
        co_return;
    const std::optional<QString> text = _enforcementText();
    if (!text)
        co_return;
    QPointer<ConnectionController> self(this);
    try {
        co_await services_.vpn->disconnect();
        if (self)
            co_await _syncState();
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        if (self)
            tunnelState_ = VpnState::unknown;
        co_return;
    }
    if (self)
        setErrorText(text);
}

QCoro::Task<void> ConnectionController::_reload() {
    QPointer<ConnectionController> self(this);
    // The clock is read before the request and stored with the new config in fetchMark_.
    const Duration mark = clock_();
    const quint64 generation = _generation();
    ClientConfig config = co_await services_.api->config();
    if (!self || _generation() != generation || !signedIn())
        fail("session_changed");
    config_ = config;
    fetchMark_ = mark;
    // Routing is loaded again only when it is not loaded yet or the config names a different
    // account; while it loads, routingLoaded_ stays false, so connect is refused.
    if (!routingLoaded_ || routingAccount_ != config_->accountId()) {
        routingLoaded_ = false;
        const std::optional<QString> account = config_->accountId();
        // A config without an account leaves routing unloaded and fails with
        // routing_policy_unavailable.
        if (!account)
            failPlatform("routing_policy_unavailable");
        VpnRoutingPolicy policy = co_await services_.routing->load(*account);
        if (!self || _generation() != generation || !signedIn())
            fail("session_changed");
        routingPolicy_ = policy;
        routingAccount_ = account;
        routingLoaded_ = true;
    }
}

QCoro::Task<void> ConnectionController::_syncState() {
    QPointer<ConnectionController> self(this);
    const NativeStatus status = co_await services_.vpn->status();
    if (!self)
        co_return;
    // Any change of tunnel state resets the api's transport before the new state is stored.
    if (status.state != tunnelState_)
        services_.api->resetTransport();
    tunnelState_ = status.state;
    phaseText_.reset();
    // Phase text is shown only while connecting, and only for the four known phases; any other
    // phase shows nothing.
    if (status.state == VpnState::connecting && status.phase) {
        static const std::map<QString, QString> phases = {
            {"service_starting", "연결 서비스를 시작하는 중입니다"},
            {"host_authentication", "연결 서비스를 확인하는 중입니다"},
            {"tunnel_starting", "보안 네트워크를 준비하는 중입니다"},
            {"handshake_waiting", "서버와 연결을 확인하는 중입니다"},
        };
        const auto it = phases.find(*status.phase);
        if (it != phases.end())
            phaseText_ = it->second;
    }
    // A native error code is shown through the same table as other failures, wrapped as a
    // PlatformException.
    if (status.errorCode)
        setErrorText(_message(std::make_exception_ptr(PlatformException(*status.errorCode))));
    // While a tunnel is up or in transition, the host's protocol becomes the selected one, so the
    // screen shows what actually runs.
    if (status.protocol && status.state != VpnState::disconnected)
        selectedProtocol_ = *status.protocol;
}

QCoro::Task<void> ConnectionController::_renewWgIfNeeded() {
    co_await _renewIfNeeded(false);
}

QCoro::Task<void> ConnectionController::_renewClientKeyIfNeeded() {
    co_await _renewIfNeeded(true);
}

// Renews the chosen lease only while the tunnel is connecting or connected, access is active, the
// protocol is enabled, the deadline is within kRenewalWindow and no attempt was made in the last
// kRenewalSpacing. A changed device, a revoking or closed lease, another lease id or
// configuration, or a zero grant marks the session lost.
QCoro::Task<void> ConnectionController::_renewIfNeeded(bool clientKey) {
    QPointer<ConnectionController> self(this);
    // slot refers to a member that other coroutines may reset during the awaits below, hence the
    // local copy and the re-checks before each write.
    std::optional<LeaseSession>& slot = clientKey ? clientKeySession_ : wgSession_;
    bool& lost = clientKey ? clientKeyLeaseLost_ : wgLeaseLost_;
    if (!slot)
        co_return;
    if (tunnelState_ != VpnState::connecting && tunnelState_ != VpnState::connected)
        co_return;
    if (!signedIn() || !config_ || !config_->active())
        co_return;
    const ProtocolConfig* entry = config_->protocol(slot->protocol);
    if (!entry || !entry->enabled)
        co_return;

    const Duration now = clock_();
    if (now + kRenewalWindow < slot->deadline)
        co_return;
    if (now - slot->lastRenewalAttempt < kRenewalSpacing)
        co_return;
    // Recorded before the awaits, so a failing renewal is not retried before kRenewalSpacing has
    // passed.
    slot->lastRenewalAttempt = now;
    const LeaseSession session = *slot;

    const std::optional<RegisteredDevice> device =
        co_await services_.devices->localRegistered(session.accountId);
    if (!self)
        co_return;
    if (!device || device->deviceId != session.deviceId) {
        lost = true;
        co_return;
    }
    const ClientLease lease =
        co_await services_.leases->renew(session.accountId, session.deviceId, session.protocol);
    if (!self)
        co_return;
    if (lease.state == LeaseState::revoking || lease.state == LeaseState::closed) {
        lost = true;
        co_return;
    }
    // States other than active, revoking or closed leave the session untouched for a later poll.
    if (lease.state != LeaseState::active)
        co_return;
    const bool same =
        lease.configuration &&
        (clientKey ? _sameClientKeyConfiguration(session.configuration, *lease.configuration)
                   : _sameWgConfiguration(session.configuration, *lease.configuration));
    // The running tunnel still uses the session's configuration, so a new lease id or changed
    // configuration counts as lost.
    if (lease.leaseId != session.leaseId || !same) {
        lost = true;
        co_return;
    }
    if (!config_)
        co_return;
    const Duration grant = std::min(config_->accessLeft(configAge()),
                                    config_->leaseLeft(lease.expiresAt, configAge()));
    if (grant <= Duration{0}) {
        lost = true;
        co_return;
    }
    const Duration deadline = clock_() + grant;
    // The host is extended only when the new deadline is later than the current one and the slot
    // still holds the same lease.
    if (!slot || slot->leaseId != session.leaseId || !(slot->deadline < deadline))
        co_return;
    co_await _extendHost(session, grant);
    if (!self)
        co_return;
    // The deadline moves only after the host has accepted the extension.
    if (slot && slot->leaseId == session.leaseId)
        slot->deadline = deadline;
}

QCoro::Task<void> ConnectionController::_extendHost(const LeaseSession& session, Duration grant) {
    const QString leaseId = session.leaseId;
    const VpnProtocol protocol = session.protocol;
    // The host is extended by the grant through the call for each protocol; IKEv2 has no lease, so
    // nothing is sent.
    switch (protocol) {
        case VpnProtocol::wireguard:
            co_await services_.vpn->extendWireGuardLease(leaseId, grant);
            break;
        case VpnProtocol::shadowsocks:
            co_await services_.vpn->extendShadowsocksLease(leaseId, grant);
            break;
        case VpnProtocol::vlessReality:
        case VpnProtocol::hysteria2:
            co_await services_.vpn->extendProxyLease(leaseId, protocol, grant);
            break;
        case VpnProtocol::ikev2:
            break;
    }
}

}  // namespace kivo
