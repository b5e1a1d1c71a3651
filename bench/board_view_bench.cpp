// The heaviest board page: a question with a 10,000-character body and a full page of 30 answers
// (of 200 characters, and of the longest 5,000 characters each), built, laid out at the window's
// width and painted once, as when the page opens. A second figure resizes the shown page, as when
// the window is dragged wider. The window stays responsive when both stay well below a frame budget
// of a few hundred ms.
//
// Run: QT_QPA_PLATFORM=offscreen <build>/bin/board_view_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollArea>

#include "bench/bench_main.h"
#include "client/app_theme.h"
#include "client/boards_screen.h"

namespace {

QString longText(int codePoints, const QString& sentence) {
    QString text;
    while (text.size() < codePoints)
        text += sentence;
    return text.left(codePoints);
}

kivo::BoardDetail heavyDetail(int replyLength = 5000) {
    kivo::BoardDetail detail;
    detail.post.id = QStringLiteral("6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f");
    detail.post.kind = kivo::BoardKind::qna;
    detail.post.title = QStringLiteral("긴 질문");
    detail.post.text = longText(10000, QStringLiteral("연결 방식마다 속도가 다르게 나옵니다. "));
    detail.post.authorLabel = QStringLiteral("회원 0a1b2c3d");
    detail.post.createdAt = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 30; ++i) {
        kivo::BoardReply reply;
        reply.id = QStringLiteral("11111111-2222-4333-8444-5555666677%1").arg(10 + i);
        reply.body =
            longText(replyLength, QStringLiteral("저는 WireGuard로 바꾼 뒤 안정적이었습니다. "));
        reply.authorLabel = QStringLiteral("운영자");
        reply.createdAt = detail.post.createdAt;
        detail.replies.append(reply);
    }
    detail.hasOlder = true;
    return detail;
}

// The argument is the length of each of the 30 answers.
void BM_OpenHeavyPost(benchmark::State& state) {
    const kivo::BoardDetail detail = heavyDetail(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QScrollArea scroll;
        scroll.setWidgetResizable(true);
        scroll.resize(480, 820);
        scroll.setWidget(new kivo::BoardPostView(detail, kivo::BoardKind::qna, 1, true));
        scroll.show();
        benchmark::DoNotOptimize(scroll.grab());
    }
}
BENCHMARK(BM_OpenHeavyPost)->Arg(200)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ResizeHeavyPost(benchmark::State& state) {
    const kivo::BoardDetail detail = heavyDetail();
    QScrollArea scroll;
    scroll.setWidgetResizable(true);
    scroll.resize(480, 820);
    scroll.setWidget(new kivo::BoardPostView(detail, kivo::BoardKind::qna, 1, true));
    scroll.show();
    scroll.grab();
    int width = 480;
    for (auto _ : state) {
        width = width == 480 ? 640 : 480;
        scroll.resize(width, 820);
        benchmark::DoNotOptimize(scroll.grab());
    }
}
BENCHMARK(BM_ResizeHeavyPost)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kivo::bench::runWidgetBenchmarks(argc, argv);
}
