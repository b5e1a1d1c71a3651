// The sentence and diagnostic line the main screen shows for every failure code.
#include <gtest/gtest.h>

#include <stdexcept>

#include "client/connection_controller.h"
#include "client/errors.h"

using namespace kivo;

namespace {

std::exception_ptr api(const char* code, std::optional<int> status = std::nullopt,
                       std::optional<QString> category = std::nullopt) {
    return std::make_exception_ptr(ApiException(code, status, category));
}
std::exception_ptr platform(const char* code) {
    return std::make_exception_ptr(PlatformException(code));
}

TEST(ConnectionMessages, EveryCodeHasItsSentence) {
    const struct {
        std::vector<const char*> codes;
        const char* sentence;
    } table[] = {
        {{"invalid_credentials", "unauthorized", "invalid_refresh_token"},
         "로그인이 필요합니다. 계정 정보를 확인해 주세요."},
        {{"account_deletion_expired"},
         "탈퇴 취소 기간이 지났습니다. 영구 삭제 전 복구는 관리자에게 문의해 주세요."},
        {{"invalid_recovery_token"}, "복구 인증 시간이 지났습니다. 다시 로그인해 주세요."},
        {{"account_recovery_unavailable"},
         "현재 계정은 복구할 수 없습니다. 처리 상태를 관리자에게 확인해 주세요."},
        {{"account_restored_login_required"}, "탈퇴가 취소되었습니다. 다시 로그인해 주세요."},
        {{"network_unavailable", "network_timeout"},
         "서버에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요."},
        {{"vpn_password_unavailable"},
         "IKEv2 인증 정보를 준비하지 못했습니다. 잠시 후 다시 시도해 주세요."},
        {{"vpn_access_required"}, "사용 가능한 이용권이 필요합니다."},
        {{"lease_not_found", "lease_closed"},
         "연결 권한이 종료됐습니다. 연결 버튼을 눌러 다시 요청해 주세요."},
        {{"lease_pending"}, "서버에서 연결을 준비하고 있습니다. 잠시 후 연결을 다시 눌러 주세요."},
        {{"device_release_pending", "address_or_device_in_use", "port_or_device_in_use"},
         "이전 연결 권한을 종료하고 있습니다. 잠시 후 다시 연결해 주세요."},
        {{"request_conflict"},
         "저장된 연결 요청이 서버 기록과 일치하지 않습니다. 오류코드를 확인해 주세요."},
        {{"device_not_found"}, "서버에서 이 기기의 연결 등록을 찾지 못했습니다."},
        {{"device_revoked"}, "이 기기의 등록이 해제됐습니다. 연결 버튼을 눌러 다시 등록해 주세요."},
        {{"device_key_unavailable", "lease_key_unavailable"},
         "이 기기의 연결 설정을 안전하게 읽지 못했습니다. 앱 데이터를 유지한 채 복구가 "
         "필요합니다."},
        {{"consent_denied"}, "VPN 연결 권한이 허용되지 않았습니다."},
        {{"logout_cleanup_failed"},
         "기기의 로그인 정보 삭제와 서버 로그아웃이 끝나지 않았습니다. 앱을 닫기 전에 기기 잠금과 "
         "인터넷 연결을 확인한 뒤 정리를 다시 시도해 주세요."},
        {{"logout_local_cleanup_failed"},
         "서버 로그아웃은 확인했지만 기기의 로그인 정보를 삭제하지 못했습니다. 기기 잠금을 해제한 "
         "뒤 정리를 다시 시도해 주세요."},
        {{"logout_server_cleanup_failed"},
         "기기의 로그인 정보는 삭제했지만 서버 로그아웃을 확인하지 못했습니다. 앱을 닫기 전에 "
         "인터넷 연결을 확인한 뒤 정리를 다시 시도해 주세요."},
        {{"logout_incomplete"}, "로그아웃 정리를 먼저 마쳐 주세요."},
        {{"secure_storage_unavailable"}, "이 기기에 로그인 정보를 안전하게 저장하지 못했습니다."},
        {{"protocol_unavailable", "unsupported_device"},
         "이 기기에서는 선택한 프로토콜을 아직 지원하지 않습니다."},
        {{"invalid_response"}, "서버의 연결 응답을 확인하지 못했습니다."},
        {{"unsupported_routing_policy"},
         "저장된 패스 예외가 이 기기·프로토콜에서 지원되지 않거나 VPN 주소·DNS와 충돌합니다. VPN "
         "패스 설정을 확인해 주세요."},
        {{"invalid_routing_policy", "routing_policy_conflict"},
         "패스 예외가 VPN 주소 또는 DNS 설정과 충돌합니다. VPN 패스 설정을 확인해 주세요."},
        {{"routing_application_unavailable", "routing_application_changed"},
         "패스한 앱이 삭제되거나 변경됐습니다. 앱 목록에서 다시 선택해 주세요."},
        {{"routing_storage_unavailable", "routing_policy_unavailable"},
         "저장된 패스 설정을 안전하게 읽지 못했습니다. 기기 잠금과 저장소 상태를 확인해 주세요."},
        {{"system_extension_approval_required"},
         "시스템 설정에서 키본 네트워크 확장을 허용한 뒤 다시 연결해 주세요. 재시동이 요청되면 "
         "먼저 재시동해 주세요."},
        {{"system_extension_unavailable"},
         "키본 앱을 응용 프로그램 폴더에 설치하고 네트워크 확장 권한을 확인해 주세요."},
        {{"engine_busy"}, "이전 VPN 연결을 해제한 뒤 다시 시도해 주세요."},
        {{"engine_unavailable", "ss_start_failed", "ss_engine_failed"},
         "기기에서 VPN 엔진을 시작하지 못했습니다."},
        {{"ss_endpoint_resolution_failed"},
         "VPN 서버 주소를 찾지 못했습니다. 인터넷 연결을 확인해 주세요."},
        {{"ss_tun_failed"}, "기기에서 VPN 연결 권한을 확인해 주세요."},
        {{"ss_tunnel_unreachable"}, "Shadowsocks 터널에서 인터넷 응답을 받지 못했습니다."},
        {{"ike_tunnel_unreachable"}, "IKEv2 터널에서 인터넷 응답을 받지 못했습니다."},
        {{"ike_auth_failed"}, "IKEv2 인증에 실패했습니다. 다시 로그인한 뒤 연결해 주세요."},
        {{"ike_server_identity_failed"}, "IKEv2 서버 인증서를 확인하지 못했습니다."},
        {{"ike_negotiation_timeout", "ike_server_unreachable"},
         "IKEv2 서버가 응답하지 않습니다. 다른 네트워크에서 다시 시도해 주세요."},
        {{"ike_tunnel_lost"}, "IKEv2 연결이 종료됐습니다. 다시 연결해 주세요."},
        {{"ike_endpoint_resolution_failed"}, "IKEv2 서버 주소를 찾지 못했습니다."},
        {{"ike_engine_failed", "ike_start_failed", "ike_engine_stopped", "ike_service_stopped"},
         "IKEv2 엔진이 종료됐습니다. 다시 연결해 주세요."},
        {{"rate_limited", "auth_principal_locked"}, "잠시 후 다시 시도해 주세요."},
        {{"something_new", "engine_failure"},
         "요청을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."},
    };
    for (const auto& row : table) {
        for (const char* code : row.codes) {
            SCOPED_TRACE(code);
            // A platform error carries the same sentence; its step is the host's.
            EXPECT_EQ(_message(platform(code)),
                      QString::fromUtf8(row.sentence) + "\n기기 VPN 시작/상태 확인 · " + code);
            EXPECT_TRUE(_message(api(code)).startsWith(QString::fromUtf8(row.sentence) + "\n"));
        }
    }
}

TEST(ConnectionMessages, DiagnosticNamesTheStepCodeAndStatus) {
    const struct {
        std::optional<QString> category;
        const char* step;
    } steps[] = {
        {"configuration", "연결 설정 조회"},
        {"device_registration", "기기 등록"},
        {"lease_reservation", "연결 권한 요청"},
        {"lease_status", "연결 권한 확인"},
        {"lease_release", "이전 연결 종료"},
        {"lease_renewal", "연결 권한 갱신"},
        {"ike_credentials", "IKEv2 인증 준비"},
        {"authentication", "로그인 확인"},
        {"usage", "앱 연결 준비"},
        {std::nullopt, "앱 연결 준비"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(_diagnostic(api("invalid_response", 200, s.category)),
                  QString("\n") + QString::fromUtf8(s.step) + " · invalid_response / HTTP 200");
    }
    EXPECT_EQ(
        _message(api("invalid_response", 200, QString("lease_renewal"))),
        "서버의 연결 응답을 확인하지 못했습니다.\n연결 권한 갱신 · invalid_response / HTTP 200");
    EXPECT_EQ(_diagnostic(api("lease_pending")), "\n앱 연결 준비 · lease_pending");
}

TEST(ConnectionMessages, MalformedCodesAndOtherErrorsGetNoDiagnostic) {
    const std::exception_ptr cases[] = {
        std::make_exception_ptr(std::runtime_error("bad configuration")),
        std::make_exception_ptr(FormatException("Invalid date format")),
        api("Request_Failed"),
        api(""),
        platform("engine-busy"),
        api(std::string(65, 'a').c_str()),
    };
    for (const auto& error : cases) {
        EXPECT_EQ(_diagnostic(error), "");
        EXPECT_TRUE(_message(error) == "요청을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요.");
    }
    EXPECT_EQ(_diagnostic(api(std::string(64, 'a').c_str())),
              "\n앱 연결 준비 · " + QString(64, 'a'));
}

}  // namespace
