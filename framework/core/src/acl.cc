/*
 * Decides whether a command call may run, from its command key, its window and webview labels and
 * its origin. The denied table is asked before the allowed one, and both go through the same path:
 * find the command's grants, check each grant's context against the origin, then try its label
 * patterns. The two functions at the end only build the refusal texts and take no part in the
 * decision.
 */
#include "shellkit/acl.h"

namespace shellkit {
namespace {

// The kinds must agree first, so a local grant does not cover a remote call, nor the reverse. For
// a local origin that is enough and no address is looked at.
bool context_matches(const GrantContext& context, const Origin& origin) {
  if (context.kind != origin.kind) return false;
  if (context.kind == Origin::Kind::Local) return true;
  // A remote grant without a pattern, or a remote call without an address, admits nothing.
  return context.pattern && origin.url && context.pattern->matches(*origin.url);
}

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (label_matches(pattern, label)) return true;
  }
  return false;
}

// Either label is enough: a grant whose `windows` patterns match covers the call whatever the
// webview label is. With both lists empty the grant matches nothing.
bool grant_matches(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label,
                   const Origin& origin) {
  return context_matches(grant.context, origin) &&
         (any_label_matches(grant.webviews, webview_label) || any_label_matches(grant.windows, window_label));
}

bool table_matches(const CommandGrantTable& table, std::string_view command_key, std::string_view window_label,
                   std::string_view webview_label, const Origin& origin) {
  // The key is looked up whole, so a '*' has a wildcard meaning in labels but not in command keys.
  auto it = table.find(std::string(command_key));
  if (it == table.end()) return false;
  for (const auto& grant : it->second) {
    if (grant_matches(grant, window_label, webview_label, origin)) return true;
  }
  return false;
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  // Greedy glob with one backtrack point: on a mismatch, let the last '*' swallow one
  // more character. Linear in practice and never recursive.
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, star_label = 0;
  while (l < label.size()) {
    // Tested before the literal comparison, so a '*' in the pattern is a wildcard even where the
    // label holds a '*' too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // With "a*c" on "abcc", the star first takes nothing, then "b"; 'c' matches but a character
      // is left over, so the star grows to "bc" and the last 'c' ends both.
      p = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A matching denial wins over any number of allowances, and a command found in neither table is
// refused.
bool acl_admits(const AccessRules& rules, std::string_view command_key, std::string_view window_label,
                std::string_view webview_label, const Origin& origin) {
  if (table_matches(rules.denied, command_key, window_label, webview_label, origin)) return false;
  return table_matches(rules.allowed, command_key, window_label, webview_label, origin);
}

std::string acl_refusal(std::string_view command_key) {
  return "Command " + std::string(command_key) + " not allowed by ACL";
}

std::string command_not_found(std::string_view command_key) {
  return "Command " + std::string(command_key) + " not found";
}

}  // namespace shellkit
