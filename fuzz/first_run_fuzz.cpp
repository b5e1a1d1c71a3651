// libFuzzer target for the first-run progress read back from storage (FirstRunStore::start):
// one selector byte (bit 0: a session exists; bit 1: the installation holds earlier data), then
// the stored text.
// Rules checked: a step is shown only for the exact text of that step ("0", "1", "2") without a
// session, or for nothing stored on a fresh installation; "done" is written only when the store
// decided so.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/first_run_fuzz/, replayed by the tests.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/first_run.h"
#include "fuzz_support.h"

namespace {

using kivo::fuzz::check;

QCoro::Task<bool> answer(bool value) {
    co_return value;
}

QCoro::Task<void> record(std::vector<QString>* writes, QString text) {
    writes->push_back(std::move(text));
    co_return;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    kivo::fuzz::application();
    const bool hasSession = (data[0] & 1) != 0;
    const bool priorData = (data[0] & 2) != 0;
    const bool nothingStored = (data[0] & 4) != 0;
    const std::optional<QString> stored =
        nothingStored
            ? std::nullopt
            : std::optional<QString>(QString::fromUtf8(reinterpret_cast<const char*>(data) + 1,
                                                       static_cast<qsizetype>(size - 1)));
    std::vector<QString> writes;
    kivo::FirstRunStore store([stored] { return kivo::fuzz::storedText(stored); },
                              [priorData] { return answer(priorData); },
                              [&writes](QString text) { return record(&writes, std::move(text)); });
    const auto outcome = kivo::fuzz::runTask(store.start(hasSession));
    check(!outcome.error && outcome.value.has_value());
    const std::optional<int> step = *outcome.value;
    if (step) {
        check(!hasSession && *step >= 0 && *step < kivo::kFirstRunStepCount);
        check(stored ? *stored == QString::number(*step) : (*step == 0 && !priorData));
        check(writes.empty());
    }
    const bool markedDone =
        stored != QStringLiteral("done") && (hasSession || (!stored && priorData));
    check(markedDone ? writes == std::vector<QString>{QStringLiteral("done")} : writes.empty());
    return 0;
}
