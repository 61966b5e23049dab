// Managed application state: one object per type, registered once, shared by all commands.
#pragma once
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace lmv::shell {

class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lk(mu_);
        map_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lk(mu_);
        auto it = map_.find(std::type_index(typeid(T)));
        return it == map_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace lmv::shell
