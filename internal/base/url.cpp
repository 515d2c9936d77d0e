#include "internal/base/url.h"

#include <arpa/inet.h>

#include "internal/base/text.h"

namespace tessaron::base {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
Error parseError(std::string_view text, std::string reason) {
  return Error("parse " + Quote(text) + ": " + reason);
}

// Decodes percent escapes; every "%" must start a valid escape.
Result<std::string> unescape(std::string_view text, std::string_view whole) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) {
      return Fail(parseError(whole, "invalid URL escape " + Quote(text.substr(i, 3))));
    }
    out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
    i += 2;
  }
  return out;
}

// Port text after a host: empty, or ":" and digits.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// reg-name or IPv4 address: unreserved, sub-delims, non-ASCII bytes, and
// percent escapes of non-ASCII bytes only (an escaped ASCII character in a host
// name is a way to disguise it).
Result<std::string> parseRegName(std::string_view name, std::string_view whole) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || HexDigitValue(name[i + 1]) < 0 ||
          HexDigitValue(name[i + 2]) < 0) {
        return Fail(parseError(whole, "invalid URL escape " + Quote(name.substr(i, 3))));
      }
      if (HexDigitValue(name[i + 1]) < 8) {
        return Fail(parseError(whole, "invalid URL escape " + Quote(name.substr(i, 3))));
      }
      out.push_back(
          static_cast<char>(HexDigitValue(name[i + 1]) * 16 + HexDigitValue(name[i + 2])));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || isUnreserved(c) || isSubDelim(c)) {
      out.push_back(c);
      continue;
    }
    return Fail(
        parseError(whole, "invalid character " + Quote(std::string_view(&c, 1)) + " in host name"));
  }
  return out;
}

// "[v6]" or "[v6%25zone]", optionally followed by ":port".
Result<std::string> parseIPLiteral(std::string_view host, std::string_view whole) {
  size_t close = host.find(']');
  if (close == std::string_view::npos) return Fail(parseError(whole, "missing ']' in host"));
  std::string_view after = host.substr(close + 1);
  if (!validOptionalPort(after)) {
    return Fail(parseError(whole, "invalid port " + Quote(after) + " after host"));
  }
  std::string_view inside = host.substr(1, close - 1);
  std::string_view address = inside;
  std::string zone;
  if (size_t pct = inside.find("%25"); pct != std::string_view::npos) {
    address = inside.substr(0, pct);
    std::string_view zoneText = inside.substr(pct + 3);
    for (char c : zoneText) {
      if (!isUnreserved(c) && c != '%') {
        return Fail(parseError(
            whole, "invalid character " + Quote(std::string_view(&c, 1)) + " in host name"));
      }
    }
    TESSARON_ASSIGN_OR_RETURN(std::string decoded, unescape(zoneText, whole));
    if (decoded.empty()) return Fail(parseError(whole, "invalid IPv6 zone in host"));
    zone = "%" + decoded;
  }
  in6_addr addr{};
  std::string text(address);
  if (::inet_pton(AF_INET6, text.c_str(), &addr) != 1) {
    return Fail(parseError(whole, "invalid IPv6 address " + Quote(address) + " in host"));
  }
  return "[" + text + zone + "]" + std::string(after);
}

Result<std::string> parseHost(std::string_view host, std::string_view whole) {
  if (!host.empty() && host[0] == '[') return parseIPLiteral(host, whole);
  if (host.find(']') != std::string_view::npos) {
    return Fail(parseError(whole, "invalid character \"]\" in host name"));
  }
  std::string_view port;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    if (!validOptionalPort(port)) {
      return Fail(parseError(whole, "invalid port " + Quote(port) + " after host"));
    }
    host = host.substr(0, colon);
  }
  TESSARON_ASSIGN_OR_RETURN(std::string name, parseRegName(host, whole));
  return name + std::string(port);
}

bool validUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@') continue;
    return false;
  }
  return true;
}

// The parts of a URL or reference as views into its text, found without
// judging them.
struct Parts {
  std::string_view fragment;  // after the first "#"
  std::string_view scheme;    // before the first ":", when that is a scheme
  bool colonFirst = false;    // ":" at the very start: a scheme is missing
  // After "//" up to the path; absent without "//" (and for a reference
  // beginning with "///", which is a path).
  std::optional<std::string_view> authority;
  std::string_view path;  // what is left, the opaque part of "scheme:opaque" included
};

Parts split(std::string_view text) {
  Parts parts;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      parts.colonFirst = i == 0;
      parts.scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with("//") && (!parts.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    const size_t slash = std::min(authority.find('/'), authority.size());
    parts.authority = authority.substr(0, slash);
    rest = authority.substr(slash);
  }
  parts.path = rest;
  return parts;
}

// The user information of an authority: what comes before its last "@".
std::optional<std::string_view> userinfoOf(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return authority.substr(0, at);
}

}  // namespace

Result<URL> URL::Parse(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(parseError(text, "invalid control character in URL"));
    }
  }
  const Parts parts = split(text);
  TESSARON_TRY(unescape(parts.fragment, text));
  if (parts.colonFirst) return Fail(parseError(text, "missing protocol scheme"));
  URL url;
  url.scheme_ = std::string(parts.scheme);
  for (char& c : url.scheme_) c = ToLowerAscii(c);

  if (!parts.authority && !parts.path.starts_with('/')) {
    if (!url.scheme_.empty()) return url;  // opaque: no host, no path
    // "host:port" without a scheme would otherwise be read as a relative path.
    if (parts.path.substr(0, parts.path.find('/')).find(':') != std::string_view::npos) {
      return Fail(parseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  if (parts.authority) {
    std::string_view hostText = *parts.authority;
    if (auto userinfo = userinfoOf(*parts.authority)) {
      hostText.remove_prefix(userinfo->size() + 1);
      if (!validUserinfo(*userinfo)) return Fail(parseError(text, "invalid userinfo"));
      TESSARON_TRY(unescape(*userinfo, text));
      url.hasUserinfo_ = true;
    }
    TESSARON_ASSIGN_OR_RETURN(url.host_, parseHost(hostText, text));
  }
  TESSARON_ASSIGN_OR_RETURN(url.path_, unescape(parts.path, text));
  url.rawPath_ = std::string(parts.path);
  return url;
}

std::string RedactPassword(std::string_view text) {
  const Parts parts = split(text);
  if (!parts.authority) return std::string(text);
  const auto userinfo = userinfoOf(*parts.authority);
  if (!userinfo) return std::string(text);
  const size_t colon = userinfo->find(':');
  if (colon == std::string_view::npos) return std::string(text);
  const size_t from = static_cast<size_t>(userinfo->data() - text.data()) + colon + 1;
  const size_t to = static_cast<size_t>(userinfo->data() - text.data()) + userinfo->size();
  return std::string(text.substr(0, from)) + "xxxxx" + std::string(text.substr(to));
}

bool IsLocalHostName(std::string_view hostname) {
  return hostname == "localhost" || hostname == "127.0.0.1" || hostname == "::1";
}

std::string URL::hostname() const {
  std::string_view h = host_;
  // The zone of an IPv6 literal may hold a decoded "]"; a port never does.
  if (!h.empty() && h[0] == '[') {
    size_t close = h.rfind(']');
    return std::string(h.substr(1, close - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host_;
  if (!h.empty() && h[0] == '[') h = h.substr(h.rfind(']') + 1);
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

std::string PathSegmentEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        out.push_back(c);
        continue;
      default:
        break;
    }
    if (isUnreserved(c)) {
      out.push_back(c);
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace tessaron::base
