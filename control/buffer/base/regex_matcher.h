// A small backtracking regular-expression matcher: compiles a pattern into a
// node program, finds the leftmost match, keeps up to nine groups and builds
// texts from templates with group references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CRegexMatcher {
public:
    CRegexMatcher();
    ~CRegexMatcher();
    CRegexMatcher(const CRegexMatcher&) = delete;
    CRegexMatcher& operator=(const CRegexMatcher&) = delete;

    // This object, or null when the pattern is null or invalid (then no
    // program is left and Search returns -1).
    CRegexMatcher* Compile(const char* pattern);
    // Offset of the first match in the NUL-terminated text, or -1.
    int Search(const char* text);
    // The template with "&", "\0" and "\1".."\9" replaced by the groups of the
    // last successful search; nothing without one or for a null template.
    std::optional<std::string> Substitute(const char* tmpl) const;

    bool IsCompiled() const { return compiled_; }

private:
    struct Impl;
    bool compiled_ = false;
    Impl* impl_ = nullptr;
};
