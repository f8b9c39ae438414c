#pragma once
// Answers kept while what they were made from is unchanged. A route whose
// answer costs a pass over the whole copy, and that a page asks again for
// each further page, keeps the last few answers it made: each under the text
// of the request that asked for it and a text standing for its sources as
// they were when it was begun (file stamps, marks read from the copy, counts
// of writes). A later request with the same two texts takes the kept answer.
//
// The sources are looked at before the answer is made, so a change while it
// is made shows as a difference at the next request, never as a kept answer
// that misses it.
//
// Threads: any. One lock guards the entries; answers are shared read-only, so
// a reader keeps its answer while a newer one replaces it.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "util/files.hpp"

namespace zandrel::util {

template <class Answer>
class KeptAnswers {
public:
    // `capacity`: how many answers of different requests are kept at most.
    explicit KeptAnswers(std::size_t capacity) : capacity_(capacity) {}

    // The answer kept for this request made from these sources; null when none.
    std::shared_ptr<const Answer> find(const std::string& request, const std::string& sources) const {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& e : entries_)
            if (e.request == request && e.sources == sources) return e.answer;
        return nullptr;
    }

    // Keeps `answer` in place of any answer of the same request, dropping the
    // oldest entry when more than `capacity` would be kept.
    void keep(const std::string& request, std::string sources, std::shared_ptr<const Answer> answer) {
        std::lock_guard<std::mutex> g(mu_);
        std::erase_if(entries_, [&](const Entry& e) { return e.request == request; });
        entries_.push_back(Entry{request, std::move(sources), std::move(answer)});
        while (entries_.size() > capacity_) entries_.pop_front();
        ++kept_;
    }

    // How many answers have been kept since the start (a test seam).
    std::size_t kept_count() const {
        std::lock_guard<std::mutex> g(mu_);
        return kept_;
    }

private:
    struct Entry {
        std::string request;
        std::string sources;
        std::shared_ptr<const Answer> answer;
    };
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::deque<Entry> entries_;  // the newest last
    std::size_t kept_ = 0;
};

}  // namespace zandrel::util
