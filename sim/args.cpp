// Program options of the simulator, shared by its own program and by the
// host program's "sim" command.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kvsim.h"

namespace kvsim {

namespace {

// Text options understand \n, \r, \t, \\ and \xHH.
std::string Unescape(const std::string& s) {
  // Each pass copies one plain character or consumes one whole escape, so the result is never
  // longer than the input.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it stands.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    // Stepping past the backslash here means a doubled backslash gives one backslash and cannot
    // start a second escape. Any other letter loses its backslash, so \q gives q, and \x without
    // two hex digits after it gives a plain x.
    const char c = s[++i];
    if (c == 'n')
      out.push_back('\n');
    else if (c == 'r')
      out.push_back('\r');
    else if (c == 't')
      out.push_back('\t');
    else if (c == 'x' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // For \x41, strtol reads "41" in base 16 as 65 and pushes 'A'. The loop then skips both
      // digits so that they are not copied as text too.
      out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else
      out.push_back(c);
  }
  return out;
}

// Reads a whole string as a decimal number within lo..hi, both ends included. v is overwritten
// even when the result is false, so callers must test the result before they use v.
bool ToLong(const std::string& s, long long lo, long long hi, long long& v) {
  // An empty string would leave end on the terminating zero and pass as the number 0.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno and never clears it, so an old error would
  // otherwise reject a good number.
  errno = 0;
  v = std::strtoll(s.c_str(), &end, 10);
  // A non-zero *end means text was left over: "12x" stops at the x and is refused.
  return errno == 0 && *end == 0 && v >= lo && v <= hi;
}

// Like ToLong, but for a fraction from 0 to 1. NaN fails both comparisons and infinity fails one,
// so neither gets through.
bool ToProb(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return *end == 0 && v >= 0 && v <= 1;
}

// Applies a list such as "rx-drop=0.1,nak-data=3" to f item by item. When an item is refused, the
// ones before it stay set. An empty list changes nothing and succeeds; an empty item between two
// commas is refused as an unknown fault.
bool ParseFaults(const std::string& list, Faults& f, std::string& error) {
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    const auto eq = item.find('=');
    // Without '=' eq is npos, so substr takes the whole item as the key and the value stays empty.
    const std::string key = item.substr(0, eq);
    const std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
    long long n = 0;
    double p = 0;
    // dst is written only after the value passed its check, so a bad value leaves the old
    // probability in place.
    auto prob = [&](double& dst) {
      if (!ToProb(val, p)) return false;
      dst = p;
      return true;
    };
    // The upper limit of 2^30 fits an int, so the cast below cannot lose anything.
    auto count = [&](int& dst) {
      if (!ToLong(val, 0, 1 << 30, n)) return false;
      dst = static_cast<int>(n);
      return true;
    };
    bool ok;
    if (key == "rx-corrupt")
      ok = prob(f.to_portable.corrupt);
    else if (key == "rx-drop")
      ok = prob(f.to_portable.drop);
    else if (key == "rx-insert")
      ok = prob(f.to_portable.insert);
    else if (key == "tx-corrupt")
      ok = prob(f.to_host.corrupt);
    else if (key == "tx-drop")
      ok = prob(f.to_host.drop);
    else if (key == "tx-insert")
      ok = prob(f.to_host.insert);
    else if (key == "drop-reply")
      ok = count(f.drop_reply);
    else if (key == "nak-data")
      ok = count(f.nak_data);
    else if (key == "silent-after")
      ok = count(f.silent_after);
    else if (key == "close-after")
      ok = count(f.close_after);
    else if (key == "bad-sum-after")
      ok = count(f.bad_sum_after);
    else if (key == "endless-upload") {
      // This fault works as a switch: the bare name or "=1" turns it on and "=0" turns it off
      // again.
      ok = val.empty() || val == "1" || val == "0";
      f.endless_upload = val != "0";
    } else if (key == "delay-reply") {
      // "3:500" gives drop count 3 for delay_reply and 500 for delay_ms. The delay may be an hour
      // at most.
      const auto colon = val.find(':');
      long long ms = 0;
      // The colon test must come first: the && chain then skips both substr calls when there is no
      // colon.
      ok = colon != std::string::npos && ToLong(val.substr(0, colon), 0, 1 << 30, n) &&
           ToLong(val.substr(colon + 1), 0, 3600000, ms);
      // The two fields belong together, so neither is changed unless both halves were good.
      if (ok) {
        f.delay_reply = static_cast<int>(n);
        f.delay_ms = static_cast<int>(ms);
      }
    } else {
      error = "unknown fault: " + key;
      return false;
    }
    if (!ok) {
      error = "bad value in fault: " + item;
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns an empty string when there is nothing to warn about. The configuration stays usable
// either way, so this is not an error.
std::string ConfigWarning(const Config& cfg) {
  if (!cfg.disk_dir.empty()) return "";
  return "no --disk given: the portable holds no files, so its directories list empty and downloads are "
         "refused";
}

// The text is written by hand and separate from ParseArgs, so an option or limit changed there has
// to be changed here as well.
std::string Usage() {
  return "kvsim [options]: a simulated portable on a pseudo-terminal; prints the device path\n"
         "  --model NAME|ID       catalogue model (KV-510, KV-610, WinCE, KV-715, ...; default KV-510)\n"
         "  --address C           address letter (A-Y, 0-6; default A)\n"
         "  --multipoint          answer only packets carrying our address\n"
         "  --no-report           answer AutoSeek without the address and model report\n"
         "  --title TEXT          version title (default: the model's)\n"
         "  --id TEXT             WinCE portable ID\n"
         "  --baud N              rate listened at (default 9600; 0 answers at any rate)\n"
         "  --max-baud N          highest rate a set-comm request may choose\n"
         "  --disk DIR            host directory holding the RAM disk (without it no file is kept)\n"
         "  --rom DIR             host directory holding the ROM\n"
         "  --kv610-disk L=F      a KV-610 disk: letter and its five values (repeatable)\n"
         "  --free N              free space in units of 1024 bytes (default 4096)\n"
         "  --ack                 announce transfers with a bare ACK (default)\n"
         "  --proto N             announce protocol N (0 checksum, other CRC data packets)\n"
         "  --packet N            announced packet size (default 255)\n"
         "  --poll TEXT           one polled record (repeatable; empty answers EOT once)\n"
         "  --poll-file FILE      polled records, one per line\n"
         "  --no-end-mark         no end mark after the polled records\n"
         "  --info TEXT           program info reply\n"
         "  --delete-ok TEXT      KV715 reply to a delete that worked\n"
         "  --delete-fail TEXT    KV715 reply to a delete that failed\n"
         "  --formix-file NAME    KV715: where a form stream is stored (default FORMIX.DAT)\n"
         "  --xmodem-file NAME    KV715: where an XMODEM file is stored (default XMODEM.DAT)\n"
         "  --long-header         KV715 upload header with a four-digit year\n"
         "  --dir-chunk N         data bytes of one directory reply at most (default 200)\n"
         "  --pace RATE           emulate a line of RATE baud (8N1)\n"
         "  --turnaround MS       delay before each reply\n"
         "  --delay MS            one-way line delay (each reply comes twice MS later)\n"
         "  --frame-timeout MS    silence that drops a partial frame (default 1000)\n"
         "  --abandon MS          KV715 family: silence that gives up a transfer left without its\n"
         "                        end (default 10 frame time-outs, at least 3000; 0: never)\n"
         "  --slow MS             a slow portable: refuse (NAK) a data packet, block or upload\n"
         "                        request that begins sooner than MS after the reply to the one before\n"
         "  --fault LIST          comma list: rx-corrupt=P rx-drop=P rx-insert=P tx-corrupt=P\n"
         "                        tx-drop=P tx-insert=P drop-reply=N delay-reply=N:MS nak-data=N\n"
         "                        silent-after=N close-after=N bad-sum-after=N endless-upload\n"
         "                        (repeatable)\n"
         "  --seed N              seed of the fault injection (default 1)\n"
         "  --transcript FILE     append every frame to FILE\n"
         "  --transcript-limit N  frames kept in memory (default 100000)\n"
         "Texts understand \\n, \\r, \\t and \\xHH.\n";
}

// Works from left to right and writes straight into cfg. A repeated plain option therefore keeps
// its last value, while --poll, --poll-file, --kv610-disk and --fault add up. On failure error
// holds the reason, and the options before the bad one are already in cfg.
bool ParseArgs(const std::vector<std::string>& args, Config& cfg, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string opt = args[i];
    std::string val;
    bool has_inline = false;
    // Only the first '=' separates option and value, so "--kv610-disk=A=RAM" gives the value
    // "A=RAM". "--poll=" passes an empty value, which differs from a missing one.
    if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      val = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
      has_inline = true;
    }
    // A switch written with a value, such as "--ack=1", does not match and ends up as an unknown
    // option.
    auto flag = [&](const char* name) { return opt == name && !has_inline; };
    // Matches an option that needs a value and leaves that value in val. It changes nothing when
    // the name differs, which lets the chain below call it once per option.
    auto value = [&](const char* name) {
      if (opt != name) return false;
      if (!has_inline) {
        if (i + 1 >= args.size()) {
          error = std::string("missing value for ") + name;
          // Leaves the lambda and the whole if chain at once; the catch at the end of the loop
          // body turns it into a false result. error must be set before the throw.
          throw 0;
        }
        // Moves the outer loop's index too, so the value is not read again as an option. The next
        // argument is taken even when it starts with "--".
        val = args[++i];
      }
      return true;
    };
    // Works on val, so it may be called only after value() has matched.
    auto number = [&](long long lo, long long hi) {
      long long v = 0;
      if (!ToLong(val, lo, hi, v)) {
        error = "bad value for " + opt + ": " + val;
        throw 0;
      }
      return v;
    };
    try {
      if (value("--model")) {
        cfg.model = val;
        // ModelId gives 0 for a name it does not know.
        if (!ModelId(val)) {
          error = "unknown model: " + val;
          return false;
        }
      } else if (value("--address")) {
        // Exactly one character is wanted, and lower-case letters are refused.
        if (val.size() != 1 || !((val[0] >= 'A' && val[0] <= 'Y') || (val[0] >= '0' && val[0] <= '6'))) {
          error = "bad address letter: " + val;
          return false;
        }
        cfg.address = val[0];
      } else if (flag("--multipoint"))
        cfg.multipoint = true;
      else if (flag("--no-report"))
        cfg.seek_report = false;
      else if (value("--title"))
        cfg.title = Unescape(val);
      else if (value("--id"))
        cfg.portable_id = Unescape(val);
      else if (value("--baud"))
        cfg.baud = static_cast<uint32_t>(number(0, 460800));
      else if (value("--max-baud"))
        cfg.max_baud = static_cast<uint32_t>(number(0, 460800));
      else if (value("--disk"))
        cfg.disk_dir = val;
      else if (value("--rom"))
        cfg.rom_dir = val;
      else if (value("--kv610-disk")) {
        // The shortest accepted form has a letter, '=' and one character. The list of values is
        // passed on as text without being counted here.
        if (val.size() < 3 || val[1] != '=') {
          error = "bad disk (want L=v1,v2,v3,v4,v5): " + val;
          return false;
        }
        cfg.disks.push_back(Disk{val[0], val.substr(2)});
      } else if (value("--free"))
        cfg.free_kb = static_cast<uint64_t>(number(0, 1LL << 40));
      else if (flag("--ack"))
        cfg.proto = -1;
      else if (value("--proto"))
        cfg.proto = static_cast<int>(number(-1, 255));
      else if (value("--packet"))
        cfg.packet = static_cast<int>(number(16, 4096));
      else if (value("--poll"))
        cfg.poll_records.push_back(Unescape(val));
      else if (value("--poll-file")) {
        // Binary mode keeps the file's bytes as they are, with a carriage return before the line
        // feed included.
        std::ifstream in(val, std::ios::binary);
        if (!in) {
          error = "cannot read " + val;
          return false;
        }
        // getline removes the line feed, so it is put back. A last line without one has set eof
        // and gets none: "a", line feed, "b" gives the records "a" plus line feed and "b". Unlike
        // --poll, escapes are not translated.
        std::string line;
        while (std::getline(in, line)) cfg.poll_records.push_back(line + (in.eof() ? "" : "\n"));
      } else if (flag("--no-end-mark"))
        cfg.poll_end_mark = false;
      else if (value("--info"))
        cfg.info_text = Unescape(val);
      else if (value("--delete-ok"))
        cfg.kv715_delete_ok = Unescape(val);
      else if (value("--delete-fail"))
        cfg.kv715_delete_fail = Unescape(val);
      else if (value("--formix-file"))
        cfg.kv715_formix_file = val;
      else if (value("--xmodem-file"))
        cfg.kv715_xmodem_file = val;
      else if (flag("--long-header"))
        cfg.kv715_long_header = true;
      else if (value("--dir-chunk"))
        cfg.dir_chunk = static_cast<int>(number(16, 3000));
      else if (value("--pace"))
        cfg.pace = static_cast<uint32_t>(number(0, 4000000));
      else if (value("--turnaround"))
        cfg.turnaround_ms = static_cast<int>(number(0, 600000));
      else if (value("--delay"))
        cfg.line_delay_ms = static_cast<int>(number(0, 60000));
      else if (value("--slow"))
        cfg.slow_ms = static_cast<int>(number(0, 60000));
      else if (value("--frame-timeout"))
        cfg.frame_timeout_ms = static_cast<int>(number(10, 600000));
      else if (value("--abandon")) {
        // The user's 0, meaning never, is stored as -1, so a plain 0 never reaches abandon_ms from
        // this option.
        const int ms = static_cast<int>(number(0, 3600000));
        cfg.abandon_ms = ms ? ms : -1;
      } else if (value("--fault")) {
        // ParseFaults changes only the faults it names, so several lists can be combined and the
        // seed is kept.
        if (!ParseFaults(val, cfg.faults, error)) return false;
      } else if (value("--seed"))
        cfg.faults.seed = static_cast<uint64_t>(number(0, INT64_MAX));
      else if (value("--transcript"))
        cfg.transcript_file = val;
      else if (value("--transcript-limit"))
        cfg.transcript_limit = static_cast<size_t>(number(10, 1LL << 40));
      else {
        // args[i] is still the option as typed, since no value() call matched and moved i.
        error = "unknown option: " + args[i];
        return false;
      }
    } catch (int) {
      // The lambda that threw has already filled in error.
      return false;
    }
  }
  return true;
}

}  // namespace kvsim
