#pragma once

#include <cstddef>
#include <vector>

namespace morvek {

// Scratch joint values: on the stack for the usual chain lengths, so the hot paths
// (forward kinematics, Jacobians) allocate nothing.
class JointBuffer {
public:
    explicit JointBuffer(std::size_t n) : size_(n) {
        if (n > kInline) heap_.resize(n);
    }
    JointBuffer(const JointBuffer&) = delete;
    JointBuffer& operator=(const JointBuffer&) = delete;

    double* data() { return size_ > kInline ? heap_.data() : inline_; }
    const double* data() const { return size_ > kInline ? heap_.data() : inline_; }
    double& operator[](std::size_t i) { return data()[i]; }
    double operator[](std::size_t i) const { return data()[i]; }
    std::size_t size() const { return size_; }

private:
    static constexpr std::size_t kInline = 16;
    std::size_t size_;
    double inline_[kInline];
    std::vector<double> heap_;
};

}  // namespace morvek
