// SPDX-License-Identifier: GPL-3.0-or-later
#include "speech_cache.h"

void speech_cache::set_capacity(size_t entries) {
    std::lock_guard<std::mutex> hold(mutex_);
    capacity_ = entries;
    while (order_.size() > capacity_) {
        index_.erase(order_.back().first);
        order_.pop_back();
    }
}

std::shared_ptr<const speech_pieces> speech_cache::find(const std::string &key) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end())
        return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

void speech_cache::insert(const std::string &key, speech_pieces pieces) {
    auto value = std::make_shared<const speech_pieces>(std::move(pieces));
    std::lock_guard<std::mutex> hold(mutex_);
    if (capacity_ == 0)
        return;
    if (const auto it = index_.find(key); it != index_.end()) {
        it->second->second = std::move(value);
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    if (order_.size() > capacity_) {
        index_.erase(order_.back().first);
        order_.pop_back();
    }
}
