// Rules of the speed-test page: gauge scale, transport text, history filter, order, exports.
#include "speedtest/speedtest_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <kavri/runtime/text.hpp>
#include <kavri/signal/service_hosts.hpp>

#include "i18n/i18n.hpp"
#include "kit/widget_rules.hpp"

namespace kavri::gui {

// Turns speed-test runs into the page's list, column titles and dial scale, and into HTML and CSV
// text. For the list, the filter text is prepared once, each run is tested against it, and the
// indices that pass are sorted. A header click changes only the sort fields of the page state,
// which the next listing reads. Both exports write the runs in the order given and ignore the
// page's filter and sort.
const std::vector<BuiltinSpeedServer>& builtin_speedtest_servers() {
  // Built on the first call and kept until the program exits, so callers may hold the returned
  // reference and the label and URL pointers.
  static const std::vector<BuiltinSpeedServer> rows{{"speedtest.kavri.app \u2014 Hetzner", signal::kSpeedtestUrl}};
  return rows;
}

double gauge_scale(double bps, SpeedUnit unit) {
  // Compared as a 32-bit float, as the dial takes it.
  float v = static_cast<float>(gauge_value(bps, unit));
  // Each limit is 98% of the scale below it, so the dial steps up just before it is full. In bits,
  // 122.5e6 bytes per second is 980 and stays on 1000, while 980.001 moves to 10000.
  if (v > 98000.0f) return 1000000;
  if (v > 9800.0f) return 100000;
  if (v > 980.0f) return 10000;
  return 1000;
}

std::string transport_text(const agent::SpeedtestResult& r) {
  const char* word = r.https ? "HTTPS" : "QUIC";
  if (r.multiconnect) {
    // At least 1, because a multiconnect run may carry no links and the count divides the streams
    // below.
    std::uint64_t l = std::max<std::uint64_t>(r.links.size(), 1);
    // Whole streams per link, remainder dropped: 8 streams over 3 links read 3×2. One stream over
    // 2 links would give 0 and is raised to 1.
    std::uint64_t s = std::max<std::uint64_t>(r.streams / l, 1);
    return fmt::format("{} \u00b7 {}\u00d7{}", word, l, s);
  }
  return fmt::format("{} \u00d7{}", word, r.streams);
}

namespace {

// Labels are joined raw, so a caller that writes them to an export must quote the result.
std::string joined_labels(const agent::SpeedtestResult& r, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < r.links.size(); ++i) {
    if (i) out += sep;
    out += r.links[i].label;
  }
  return out;
}

// Bytes per second to decimal megabits: 12,500,000 gives 100. The exports use this whatever
// display unit is set, as their column titles name Mbps.
double mbps(double bps) { return bps * 8.0 / 1'000'000.0; }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// A filter of spaces alone becomes empty, which history_matches takes as no text filter.
std::string prepare_filter(std::string_view text) { return lower_case(runtime::trim(text)); }

// The text must come from prepare_filter: the searched string is lower-cased, so a capital letter
// in it would never match.
bool history_matches(const agent::SpeedtestResult& r, std::uint8_t transport_filter, std::string_view prepared) {
  if (transport_filter == 1 && r.https) return false;
  if (transport_filter == 2 && !r.https) return false;
  if (prepared.empty()) return true;
  // The server name is left out of the search. A multiconnect run can be found by its joined
  // labels, such as eth0+wlan0.
  std::string hay = fmt::format("{} {} {} {}", format_short_local_time(static_cast<std::int64_t>(r.time_ms)),
                                transport_text(r), joined_labels(r, "+"), r.my_address.value_or(""));
  return lower_case(hay).find(prepared) != std::string::npos;
}

bool compare_runs(const agent::SpeedtestResult& a, const agent::SpeedtestResult& b, std::uint8_t column,
                  bool descending) {
  // Descending swaps the operands instead of negating the result. Negation would make equal runs
  // compare as less than each other, which the sort does not allow.
  const agent::SpeedtestResult& x = descending ? b : a;
  const agent::SpeedtestResult& y = descending ? a : b;
  switch (column) {
    case 1: return transport_text(x) < transport_text(y);
    case 2: return x.download < y.download;  // false for NaN: such runs count as equal
    case 3: return x.upload < y.upload;
    case 4: {
      // A run without a ping counts as the slowest: last when ascending, first when descending.
      double px = x.ping.value_or(std::numeric_limits<double>::max());
      double py = y.ping.value_or(std::numeric_limits<double>::max());
      return px < py;
    }
    default: return x.time_ms < y.time_ms;
  }
}

// The result holds positions in the given vector, not copies, so it goes stale once runs are
// inserted or removed.
std::vector<std::size_t> listed_runs(const std::vector<agent::SpeedtestResult>& runs, const SpeedtestPage& page) {
  std::string prepared = prepare_filter(page.filter);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (history_matches(runs[i], page.transport_filter, prepared)) out.push_back(i);
  if (out.size() > 1) {
    // Stable, so runs with equal keys keep their history order in both directions.
    std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
      return compare_runs(runs[a], runs[b], page.sort_column, page.sort_descending);
    });
  }
  return out;
}

std::string sortable_title(std::string_view title, std::uint8_t column, const SpeedtestPage& page) {
  if (page.sort_column != column) return std::string(title);
  return fmt::format("{}{}", title, page.sort_descending ? " \u25bc" : " \u25b2");
}

void sort_click(SpeedtestPage& page, std::uint8_t column) {
  if (page.sort_column == column) {
    page.sort_descending = !page.sort_descending;
  } else {
    page.sort_column = column;
    // A new column starts with its largest values, such as the fastest download. A fresh page
    // already sorts by date descending, so a first click on the date flips it to ascending.
    page.sort_descending = true;
  }
}

std::string history_html(const std::vector<agent::SpeedtestResult>& runs, std::int64_t now_ms) {
  std::string rows;
  for (const auto& r : runs) {
    std::string mc = "\u2014";
    if (r.multiconnect) {
      std::string labels;
      // Labels are escaped here, piece by piece, and the finished cell goes into the row as it is.
      for (std::size_t i = 0; i < r.links.size(); ++i) labels += (i ? " + " : "") + html_escape(r.links[i].label);
      mc = labels.empty() ? std::string("MC") : "MC: " + labels;
    }
    std::string per_link;
    for (std::size_t i = 0; i < r.links.size(); ++i) {
      const auto& l = r.links[i];
      // Only the label is escaped, since the cell holds its own line-break markup, which later
      // escaping would turn into visible text.
      per_link += fmt::format("{}{} \u2193{:.1f} \u2191{:.1f}", i ? "<br>" : "", html_escape(l.label), mbps(l.download),
                              mbps(l.upload));
    }
    if (per_link.empty()) per_link = "\u2014";
    rows += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td class=\"n\">{} s</td><td>{}</td><td>{}</td><td "
        "class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td>{}</td></tr>\n",
        format_local_datetime(static_cast<std::int64_t>(r.time_ms)), html_escape(r.server), html_escape(transport_text(r)),
        r.seconds, mc, r.my_address ? html_escape(*r.my_address) : std::string("\u2014"),
        r.ping ? fmt::format("{:.0f}", *r.ping) : std::string(), fmt::format("{:.1f}", mbps(r.download)),
        fmt::format("{:.1f}", mbps(r.upload)), per_link);
  }
  std::string title = html_escape(tr("speedtest.history"));
  // The style's braces are doubled because fmt reads single ones as placeholders. The rows go in
  // as an argument, so braces inside a label are not parsed.
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>kavri \u2014 {0}</title><style>body{{font-family:"
      "'Segoe UI',system-ui,sans-serif;margin:24px;color:#222;background:#fafafa}}h1{{font-size:20px}} "
      ".sub{{color:#777;font-size:12px;margin-bottom:14px}}table{{border-collapse:collapse;width:100%;background:#fff;"
      "font-size:13px}}th,td{{border:1px solid #ddd;padding:6px 10px;text-align:left;vertical-align:top}}th{{"
      "background:#f0f0f0;font-weight:600}} td.n{{text-align:right;white-space:nowrap}}tr:nth-child(even) td{{"
      "background:#f7f9fc}}</style></head><body><h1>\u26a1 kavri \u2014 {0}</h1><div class=\"sub\">{1}</div><table><tr>"
      "<th>{2}</th><th>{3}</th><th>{4}</th><th>{5}</th><th>Multiconnect</th><th>IP</th><th>{6}</th><th>{7} "
      "(Mbps)</th><th>{8} (Mbps)</th><th>{9}</th></tr>\n{10}</table></body></html>",
      title, format_local_datetime(now_ms), html_escape(tr("speedtest.title")), html_escape(tr("speedtest.server")),
      html_escape(tr("speedtest.transport")), html_escape(tr("speedtest.seconds")), html_escape(tr("speedtest.rtt")),
      html_escape(tr("speedtest.download")), html_escape(tr("speedtest.upload")), html_escape(tr("speedtest.links")),
      rows);
}

std::string csv_text(std::string_view text) {
  // Spreadsheets may run a cell with such a first character as a formula. The single quote must go
  // in before quoting, while that character is still first.
  std::string cell(text);
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' || cell[0] == '\t' ||
                        cell[0] == '\r'))
    cell.insert(cell.begin(), '\'');
  return quoted(cell);
}

std::string history_csv(const std::vector<agent::SpeedtestResult>& runs) {
  std::string out =
      "date_time,server,transport,streams,seconds,multiconnect,links,my_ip,ping_ms,download_mbps,upload_mbps,"
      "per_link_mbps\n";
  for (const auto& r : runs) {
    std::string per_link;
    for (std::size_t i = 0; i < r.links.size(); ++i) {
      const auto& l = r.links[i];
      per_link += fmt::format("{}{} down {:.2f} up {:.2f}", i ? " | " : "", l.label, mbps(l.download), mbps(l.upload));
    }
    // The values must follow the header's order, twelve in each line. A missing ping leaves its
    // field empty, so later columns do not shift.
    out += fmt::format("{},{},{},{},{},{},{},{},{},{:.2f},{:.2f},{}\n",
                       csv_text(format_local_datetime(static_cast<std::int64_t>(r.time_ms))), csv_text(r.server),
                       csv_text(r.https ? "HTTPS" : "QUIC"), r.streams, r.seconds, r.multiconnect ? "true" : "false",
                       csv_text(joined_labels(r, "+")), csv_text(r.my_address.value_or("")),
                       r.ping ? fmt::format("{:.1f}", *r.ping) : std::string(), mbps(r.download), mbps(r.upload),
                       csv_text(per_link));
  }
  return out;
}

}  // namespace kavri::gui
