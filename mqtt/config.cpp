/*
 * Builds the daemon's settings from defaults, a TOML file and command-line overrides, in that
 * order, so a later source wins. One table of fields maps section and key to a member of Config;
 * the file reader, the overrides and the printed description all work from it. Single values are
 * checked as they are stored, while Finish checks how they fit together and derives the rest, such
 * as the card mask and the protocol version. The first problem ends the load with a message, and
 * the caller's Config stays as it was.
 */
#include "config.h"

#include "log.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <variant>

namespace hidmqtt {
namespace {

using StrMember = std::string Config::*;
using IntMember = int Config::*;
using BoolMember = bool Config::*;

// The type of the member pointer decides how a value is parsed and printed. min and max count for
// int members alone, so a new int row needs both: left at 0 they would admit nothing but 0.
struct Field {
    const char *section;
    const char *key;
    std::variant<StrMember, IntMember, BoolMember> member;
    long min = 0;
    long max = 0;
};

// Every setting of the file; the command-line overrides name the same keys.
const Field kFields[] = {
    {"mqtt", "host", &Config::host},
    {"mqtt", "port", &Config::port, 1, 65535},
    {"mqtt", "protocol", &Config::protocol},
    {"mqtt", "client_id", &Config::client_id},
    {"mqtt", "username", &Config::username},
    {"mqtt", "password", &Config::password},
    {"mqtt", "password_file", &Config::password_file},
    {"mqtt", "keepalive", &Config::keepalive, 5, 3600},
    {"mqtt", "qos", &Config::qos, 0, 1},
    {"mqtt", "tls", &Config::tls},
    {"mqtt", "ca_file", &Config::ca_file},
    {"mqtt", "ca_path", &Config::ca_path},
    {"mqtt", "cert_file", &Config::cert_file},
    {"mqtt", "key_file", &Config::key_file},
    {"mqtt", "reconnect_min", &Config::reconnect_min, 1, 3600},
    {"mqtt", "reconnect_max", &Config::reconnect_max, 1, 3600},
    {"mqtt", "max_inflight", &Config::max_inflight, 1, 65535},
    {"topics", "prefix", &Config::prefix},
    {"topics", "node", &Config::node},
    {"cards", "cards", &Config::cards},
    {"cards", "presence_interval_ms", &Config::presence_interval_ms, 50, 60000},
    {"inputs", "analog_deadband", &Config::analog_deadband, 0, 1023},
    {"inputs", "analog_interval_ms", &Config::analog_interval_ms, 0, 3600000},
    {"inputs", "counter_interval_ms", &Config::counter_interval_ms, 0, 3600000},
    {"outputs", "pwm_max", &Config::pwm_max, 1, 65535},
    {"homeassistant", "discovery", &Config::discovery},
    {"homeassistant", "prefix", &Config::discovery_prefix},
};

const Field *FindField(std::string_view section, std::string_view key) {
    for (const Field &f : kFields)
        if (section == f.section && key == f.key)
            return &f;
    return nullptr;
}

std::string Name(const Field &f) {
    return std::string(f.section) + "." + f.key;
}

// The range is compared in long long before the cast, so a huge number is refused instead of being
// cut down to an int that might pass.
bool SetInt(const Field &f, Config &c, long long v, std::string &error) {
    if (v < f.min || v > f.max) {
        error = Name(f) + " must be " + std::to_string(f.min) + ".." + std::to_string(f.max);
        return false;
    }
    c.*std::get<IntMember>(f.member) = static_cast<int>(v);
    return true;
}

// A value of the TOML file.  cards may be an array of card numbers.
bool SetFromNode(const Field &f, Config &c, const toml::node &node, std::string &error) {
    if (std::holds_alternative<StrMember>(f.member)) {
        std::string &dst = c.*std::get<StrMember>(f.member);
        if (const auto *s = node.as_string()) {
            dst = s->get();
            return true;
        }
        // The address comparison singles out cards.cards, the one string setting that may be an
        // array. [0, 2] is stored as "0,2", the form ParseCards reads. The numbers are not range
        // checked here: 12 becomes "12", which ParseCards refuses, as it does the empty text of an
        // empty array.
        if (const auto *a = node.as_array(); a != nullptr && &dst == &c.cards) {
            dst.clear();
            for (const toml::node &e : *a) {
                const auto *i = e.as_integer();
                if (i == nullptr) {
                    error = "cards.cards must hold card numbers";
                    return false;
                }
                dst += (dst.empty() ? "" : ",") + std::to_string(i->get());
            }
            return true;
        }
        error = Name(f) + " must be a string";
        return false;
    }
    if (std::holds_alternative<IntMember>(f.member)) {
        if (const auto *i = node.as_integer())
            return SetInt(f, c, i->get(), error);
        error = Name(f) + " must be an integer";
        return false;
    }
    if (const auto *b = node.as_boolean()) {
        c.*std::get<BoolMember>(f.member) = b->get();
        return true;
    }
    error = Name(f) + " must be true or false";
    return false;
}

// A value given on the command line, as text.
bool SetFromText(const Field &f, Config &c, const std::string &text, std::string &error) {
    if (std::holds_alternative<StrMember>(f.member)) {
        c.*std::get<StrMember>(f.member) = text;
        return true;
    }
    if (std::holds_alternative<IntMember>(f.member)) {
        long long v = 0;
        // The end pointer must reach the end of the text, or "10x" would pass as 10. A negative
        // number parses and is left to the range check in SetInt.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
            error = Name(f) + ": \"" + text + "\" is not an integer";
            return false;
        }
        return SetInt(f, c, v, error);
    }
    if (text == "true" || text == "false") {
        c.*std::get<BoolMember>(f.member) = text == "true";
        return true;
    }
    error = Name(f) + " must be true or false";
    return false;
}

// Settings go into c one by one, so a failure halfway leaves the earlier ones in place. LoadConfig
// passes a scratch Config for this reason.
bool LoadFile(const std::string &path, Config &c, std::string &error) {
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        std::ostringstream os;
        os << path << ":" << e.source().begin.line << ": " << e.description();
        error = os.str();
        return false;
    }
    for (auto &&[section, value] : root) {
        const toml::table *table = value.as_table();
        if (table == nullptr) {
            error = path + ": \"" + std::string(section.str()) + "\" must be a [section]";
            return false;
        }
        for (auto &&[key, node] : *table) {
            const Field *f = FindField(section.str(), key.str());
            if (f == nullptr) {
                error = path + ": unknown setting " + std::string(section.str()) + "." +
                        std::string(key.str());
                return false;
            }
            if (!SetFromNode(*f, c, node, error)) {
                error = path + ": " + error;
                return false;
            }
        }
    }
    return true;
}

// A topic level or prefix we build topics from: no wildcards, no empty
// levels, no NUL; a node name is one level.
bool CheckTopicPart(const char *what, const std::string &s, bool one_level, std::string &error) {
    // The explicit length 3 makes the NUL part of the searched set; without it the string would
    // end after "#". "home/hid" passes as a prefix but not as a node, and "a//b" passes as
    // neither.
    bool ok = !s.empty() && s.find_first_of(std::string("+#\0", 3)) == std::string::npos &&
              s.front() != '/' && s.back() != '/' && s.find("//") == std::string::npos &&
              (!one_level || s.find('/') == std::string::npos);
    if (!ok)
        error = std::string(what) + " \"" + s + "\" is not usable in topics (" +
                (one_level ? "one topic level" : "topic levels") + " without + or #)";
    return ok;
}

// Sets bit n for card n: "0,2" gives 1 | 4 = 5. A repeated number does no harm, but a space, as in
// "0, 2", makes the item two characters long and is refused. Empty text yields no item and ends at
// the mask check.
bool ParseCards(const std::string &text, unsigned &mask, std::string &error) {
    mask = 0;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item.size() != 1 || item[0] < '0' || item[0] > '3') {
            error = "cards: \"" + text + "\" is not a list of card numbers 0..3";
            return false;
        }
        mask |= 1u << (item[0] - '0');
    }
    if (mask == 0) {
        error = "cards: no card selected";
        return false;
    }
    return true;
}

bool ReadPasswordFile(const std::string &path, std::string &password, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read password file " + path + ": " + std::strerror(errno);
        return false;
    }
    // The password is the first line alone. getline drops the newline, and the step after it drops
    // the carriage return of a file with CRLF line ends.
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return true;
}

// The order of the steps matters: the node name must be settled before it is checked and before
// the client id is built from it, and the password file must be read before the username check.
bool Finish(const ConfigSource &source, Config &c, std::string &error) {
    if (c.protocol == "5")
        c.protocol_version = 5;
    else if (c.protocol == "3.1.1")
        c.protocol_version = 311;
    else {
        error = "mqtt.protocol must be \"5\" or \"3.1.1\"";
        return false;
    }
    if (c.node.empty()) {
        char host[256] = {};
        // The length leaves the last byte of the zeroed buffer alone, so the name stays terminated
        // even if it is cut. If the call leaves the buffer empty, the node stays empty and
        // CheckTopicPart refuses it.
        gethostname(host, sizeof host - 1);
        c.node = host;
        c.node = c.node.substr(0, c.node.find('.'));
    }
    if (!CheckTopicPart("topics.node", c.node, true, error) ||
        !CheckTopicPart("topics.prefix", c.prefix, false, error) ||
        !CheckTopicPart("homeassistant.prefix", c.discovery_prefix, false, error) ||
        !ParseCards(c.cards, c.card_mask, error))
        return false;
    // 0 means that no port was given: the table's range starts at 1, so neither the file nor an
    // override can store it.
    if (c.port == 0)
        c.port = c.tls ? 8883 : 1883;
    if (c.client_id.empty())
        c.client_id = "hidcard-mqtt-" + c.node;
    if (c.reconnect_min > c.reconnect_max) {
        error = "mqtt.reconnect_min is above mqtt.reconnect_max";
        return false;
    }
    // This has to come before ReadPasswordFile, which fills c.password itself and would make the
    // two look set together.
    if (!c.password.empty() && !c.password_file.empty()) {
        error = "mqtt.password and mqtt.password_file are both set";
        return false;
    }
    if (!c.password_file.empty() && !ReadPasswordFile(c.password_file, c.password, error))
        return false;
    if (!c.password.empty() && c.username.empty()) {
        error = "a password needs mqtt.username";
        return false;
    }
    if (c.cert_file.empty() != c.key_file.empty()) {
        error = "mqtt.cert_file and mqtt.key_file go together";
        return false;
    }
    // key_file needs no test of its own, since the check above lets it through only together with
    // cert_file.
    bool tls_files = !c.ca_file.empty() || !c.ca_path.empty() || !c.cert_file.empty();
    if (tls_files && !c.tls) {
        error = "certificate settings need mqtt.tls = true";
        return false;
    }
    struct stat st;
    // password_file must be empty here because a password read from that file is in c.password
    // too. This only warns; the load goes on.
    if (!source.path.empty() && !c.password.empty() && c.password_file.empty() &&
        stat(source.path.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
        Log(Level::Warning, "%s holds a password and is readable by everyone", source.path.c_str());
    c.verbose = source.verbose;
    return true;
}

} // namespace

bool LoadConfig(const ConfigSource &source, Config &config, std::string &error) {
    Config c;
    if (!source.path.empty()) {
        struct stat st;
        // errno is read only after stat has failed. A missing optional file leaves the defaults in
        // place; other stat errors go on to LoadFile.
        bool missing = stat(source.path.c_str(), &st) != 0 && errno == ENOENT;
        if (!(missing && source.path_optional)) {
            if (missing) {
                error = "cannot read " + source.path + ": " + std::strerror(ENOENT);
                return false;
            }
            if (!LoadFile(source.path, c, error))
                return false;
        }
    }
    for (const auto &[name, text] : source.overrides) {
        // "mqtt.port" splits into "mqtt" and "port". Without a dot, npos + 1 wraps to 0 and both
        // parts are the whole name, which matches a row only for "cards".
        size_t dot = name.find('.');
        const Field *f = FindField(name.substr(0, dot), name.substr(dot + 1));
        if (f == nullptr || !SetFromText(*f, c, text, error)) {
            if (f == nullptr)
                error = "unknown setting " + name;
            return false;
        }
    }
    if (!Finish(source, c, error))
        return false;
    config = std::move(c);
    return true;
}

std::string DescribeConfig(const Config &c) {
    std::ostringstream os;
    const char *section = "";
    for (const Field &f : kFields) {
        // A heading is written whenever the section differs from the previous row's, so rows of
        // one section must stay together in kFields.
        if (std::strcmp(section, f.section) != 0) {
            os << (*section ? "\n[" : "[") << f.section << "]\n";
            section = f.section;
        }
        os << f.key << " = ";
        if (std::holds_alternative<StrMember>(f.member)) {
            const std::string &v = c.*std::get<StrMember>(f.member);
            // Recognised by address, so the password prints as "(set)", also when it came from the
            // password file; an empty one prints as an empty string.
            bool secret = &v == &c.password;
            os << toml::value<std::string>(secret && !v.empty() ? "(set)" : v);
        } else if (std::holds_alternative<IntMember>(f.member))
            os << c.*std::get<IntMember>(f.member);
        else
            os << (c.*std::get<BoolMember>(f.member) ? "true" : "false");
        os << "\n";
    }
    return os.str();
}

} // namespace hidmqtt
