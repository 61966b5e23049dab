#include "shell/headless/call_reader.hpp"

#include <algorithm>

namespace lmv::shell::headless {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Takes what the stream has buffered (at least one character, waiting for it when there is
// none): a call must be served as soon as its line is complete, not when a buffer is full.
bool CallReader::fill() {
    std::streambuf* rb = in_.rdbuf();
    pos_ = end_ = 0;
    if (std::char_traits<char>::eq_int_type(rb->sgetc(), std::char_traits<char>::eof())) return false;
    std::streamsize ready = std::max<std::streamsize>(1, rb->in_avail());
    end_ = static_cast<size_t>(rb->sgetn(buf_.data(), std::min<std::streamsize>(ready, static_cast<std::streamsize>(buf_.size()))));
    return end_ > 0;
}

bool CallReader::next(CallLine& line) {
    for (;;) {
        line = CallLine{};
        line_ = &line;
        started_ = top_object_ = in_string_ = escaped_ = want_value_ = in_list_ = false;
        depth_ = 0;
        list_.clear();
        digits_ = 0;
        bool in_name = true, any = false, ended = false;
        size_t length = 0;
        while (!ended) {
            if (pos_ == end_ && !fill()) break;
            char c = buf_[pos_++];
            any = true;
            if (c == '\n') {
                ended = true;
                break;
            }
            if (line.too_long) continue;
            if (++length > max_line_) {
                line = CallLine{};
                line.too_long = true;
                in_list_ = false;
                continue;
            }
            if (in_name) {
                if (c == ' ')
                    in_name = false;
                else
                    line.name.push_back(c);
                continue;
            }
            feed(c);
        }
        if (!any) return false;
        if (line.too_long) return true;
        if (in_name) {
            if (!line.name.empty() && line.name.back() == '\r') line.name.pop_back();
            if (line.name.empty()) {
                if (!ended) return false;
                continue;  // an empty line
            }
            line.body = "{}";
            return true;
        }
        end_body();
        if (!line.body.empty() && line.body.back() == '\r') line.body.pop_back();
        return true;
    }
}

void CallReader::feed(char c) {
    if (!in_list_) {
        feed_plain(c);
        return;
    }
    if (c >= '0' && c <= '9') {
        // No leading zeros, nothing above 255: such a number is not taken.
        if (digits_ == 1 && number_[0] == '0') return give_back(), feed_plain(c);
        if (digits_ == 3) return give_back(), feed_plain(c);
        if (digits_ == 2) {
            unsigned v = unsigned(number_[0] - '0') * 100 + unsigned(number_[1] - '0') * 10 + unsigned(c - '0');
            if (v > 255) return give_back(), feed_plain(c);
        }
        number_[digits_++] = c;
        return;
    }
    if ((c == ',' || c == ']') && digits_ > 0) {
        unsigned v = 0;
        for (int i = 0; i < digits_; ++i) v = v * 10 + unsigned(number_[i] - '0');
        list_.push_back(static_cast<char>(v));
        digits_ = 0;
        if (c == ']') {
            line_->binary.push_back({list_at_, std::move(list_)});
            list_ = std::string();
            line_->body += "[]";
            in_list_ = false;
        }
        return;
    }
    give_back();
    feed_plain(c);
}

void CallReader::feed_plain(char c) {
    line_->body.push_back(c);
    if (!started_) {
        if (is_ws(c)) return;
        started_ = true;
        top_object_ = c == '{';
    }
    if (in_string_) {
        if (escaped_)
            escaped_ = false;
        else if (c == '\\')
            escaped_ = true;
        else if (c == '"')
            in_string_ = false;
        return;
    }
    if (want_value_) {
        if (is_ws(c)) return;
        want_value_ = false;
        if (c == '[') {
            // A top-level value that is a list: take it as bytes for as long as it is one.
            line_->body.pop_back();
            in_list_ = true;
            list_at_ = line_->body.size();
            digits_ = 0;
            return;
        }
    }
    switch (c) {
        case '"': in_string_ = true; break;
        case '{':
        case '[': ++depth_; break;
        case '}':
        case ']':
            if (depth_) --depth_;
            break;
        case ':':
            if (depth_ == 1 && top_object_) want_value_ = true;
            break;
        default: break;
    }
}

void CallReader::give_back() {
    in_list_ = false;
    std::string& body = line_->body;
    std::string written = util::byte_list_text(list_);
    // The list text without its closing bracket: every taken number was followed by a comma.
    written.pop_back();
    if (!list_.empty()) written.push_back(',');
    body += written;
    body.append(number_, static_cast<size_t>(digits_));
    list_.clear();
    digits_ = 0;
    ++depth_;  // the list's opening bracket is in the text now
}

void CallReader::end_body() {
    if (in_list_) give_back();
}

}  // namespace lmv::shell::headless
