#include "kline_file_guard.h"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "store_settings.h"

struct KlineFileGuard::Entry {
    std::mutex mutex;
    KlineFileEnd end;
};

namespace {

std::mutex g_registryMutex;

// Entries live as long as the process: a guard keeps a plain pointer to its own.
std::unordered_map<std::string, std::unique_ptr<KlineFileGuard::Entry>>& Registry() {
    static auto* registry = new std::unordered_map<std::string, std::unique_ptr<KlineFileGuard::Entry>>();
    return *registry;
}

thread_local int t_held = 0;
thread_local std::vector<std::string> t_deferred;

}  // namespace

KlineFileGuard::KlineFileGuard(const std::string& path) {
    {
        std::lock_guard<std::mutex> hold(g_registryMutex);
        std::unique_ptr<Entry>& slot = Registry()[path];
        if (slot == nullptr) slot.reset(new Entry());
        entry_ = slot.get();
    }
    entry_->mutex.lock();
    ++t_held;
    // Without the lock the write goes on as it would have without one; its own open reports what fails.
    if (!lock_.Acquire(path)) entry_->end.known = false;
}

KlineFileGuard::~KlineFileGuard() {
    lock_.Release();
    entry_->mutex.unlock();
    if (--t_held > 0 || t_deferred.empty()) return;
    std::vector<std::string> texts;
    texts.swap(t_deferred);
    for (const std::string& text : texts) {
        try {
            ReportToClient(text.c_str());
        } catch (...) {
        }
    }
}

void KlineFileGuard::Restamp() {
    lock_.Restamp();
}

void KlineFileGuard::LockAgain(const std::string& path) {
    if (!lock_.Acquire(path)) entry_->end.known = false;
}

bool KlineFileGuard::Commit(ReplacementFile& replacement, const std::string& path) {
    lock_.SetFileAside();
    const bool committed = replacement.Commit();
    lock_.TakeFileBack(path);
    return committed;
}

KlineFileEnd& KlineFileGuard::end() const {
    return entry_->end;
}

bool KlineFileGuard::Deferring() {
    return t_held > 0;
}

void KlineFileGuard::Defer(const char* text) {
    try {
        t_deferred.push_back(text);
    } catch (...) {
    }
}

void KlineFileGuard::ForgetFileEnds() {
    std::lock_guard<std::mutex> hold(g_registryMutex);
    for (auto& entry : Registry()) {
        std::lock_guard<std::mutex> file(entry.second->mutex);
        entry.second->end = KlineFileEnd();
    }
}

void KlineFileGuard::ForgetFileEnd(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_registryMutex);
    auto found = Registry().find(path);
    if (found == Registry().end()) return;
    std::lock_guard<std::mutex> file(found->second->mutex);
    found->second->end = KlineFileEnd();
}
