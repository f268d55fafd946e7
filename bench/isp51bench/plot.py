"""scaling.svg, drawn by hand: time against image size, the floor as a line
(floor.floor_line), a dot for each paced run and a square for each board
run, the board's variants side by side, with a legend of the figures. It
reads only the results dict that bench.json holds."""

from .floor import FIXED_FROM_LOADER, FIXED_TO_LOADER, floor_line


def svg_plot(res):
    W, H = 640, 400
    left, right, top, bottom = 70, 20, 40, 50
    pw, ph = W - left - right, H - top - bottom
    baud = res["baud"]
    max_size = max(w["image_bytes"] for w in res["wire"])
    x_max = 1 << max(10, (max_size - 1).bit_length())

    y_top = max([w["measured_s"] for w in res["wire"]] + [floor_line(x_max, baud)] +
                [b["measured_s"] for b in res.get("board", {}).get("runs", [])])
    step = next(s for s in (0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100) if y_top / s <= 8)
    y_max = step * (int(y_top / step) + 1)

    def X(v):
        return left + pw * v / x_max

    def Y(v):
        return top + ph * (1 - v / y_max)

    s = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">' % (W, H),
         '<rect width="100%" height="100%" fill="white"/>',
         '<text x="%d" y="22" font-size="14">isp51: time against image size at %d baud, %s</text>' % (left, baud, res["date"][:10])]
    for i in range(0, 5):
        v = x_max * i / 4
        s.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (X(v), top, X(v), top + ph))
        s.append('<text x="%.1f" y="%d" text-anchor="middle">%d KiB</text>' % (X(v), top + ph + 18, v / 1024))
    v = 0.0
    while v <= y_max + 1e-9:
        s.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (left, Y(v), left + pw, Y(v)))
        s.append('<text x="%d" y="%.1f" text-anchor="end">%g s</text>' % (left - 6, Y(v) + 4, v))
        v += step
    s.append('<text x="%d" y="%d" text-anchor="middle">image size</text>' % (left + pw / 2, H - 10))
    s.append('<text x="16" y="%d" text-anchor="middle" transform="rotate(-90 16 %d)">time</text>' % (
        top + ph / 2, top + ph / 2))
    s.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#444"/>' % (left, top, pw, ph))
    s.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#c33" stroke-width="1.5"/>' % (
        X(0), Y(floor_line(0, baud)), X(x_max), Y(floor_line(x_max, baud))))
    for w in res["wire"]:
        s.append('<circle cx="%.1f" cy="%.1f" r="4" fill="#236" />' % (X(w["image_bytes"]), Y(w["measured_s"])))
    board = res.get("board", {}).get("runs", [])
    board_colour = {"trig8": "#d80", "trig1": "#393", "loaded": "#a3a", "16450": "#29c"}
    variants = []
    for b in board:
        if b["variant"] not in variants:
            variants.append(b["variant"])
    for b in board:
        # Side by side, so that variants with the same time stay visible.
        x = X(b["image_bytes"]) + 8 * (variants.index(b["variant"]) - (len(variants) - 1) / 2)
        y = Y(b["measured_s"])
        s.append('<rect x="%.1f" y="%.1f" width="7" height="7" fill="%s"/>' % (
            x - 3.5, y - 3.5, board_colour.get(b["variant"], "#888")))
    lx, ly = left + 12, top + 18
    s.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#c33" stroke-width="1.5"/>' % (lx, ly - 4, lx + 20, ly - 4))
    s.append('<text x="%d" y="%d">floor: 0.420 s + 10/%d s per byte, %d + 131 per block of 128</text>' % (
        lx + 26, ly, baud, FIXED_TO_LOADER + FIXED_FROM_LOADER))
    s.append('<circle cx="%d" cy="%d" r="4" fill="#236"/>' % (lx + 10, ly + 14))
    s.append('<text x="%d" y="%d">measured</text>' % (lx + 26, ly + 18))
    for i, w in enumerate(res["wire"]):
        s.append('<text x="%d" y="%d">%6d B: %.3f s, floor %.3f s, ratio %.4f</text>' % (
            lx + 26, ly + 38 + 16 * i, w["image_bytes"], w["measured_s"], w["floor_s"], w["ratio"]))
    ly += 38 + 16 * len(res["wire"])
    for key in variants:
        runs = [b for b in board if b["variant"] == key]
        s.append('<rect x="%d" y="%d" width="7" height="7" fill="%s"/>' % (
            lx + 6, ly - 3, board_colour.get(key, "#888")))
        ratios = ", ".join("%d B %.4f" % (b["image_bytes"], b["ratio"]) for b in runs)
        s.append('<text x="%d" y="%d">emulated board, %s: ratio %s</text>' % (
            lx + 26, ly + 4, runs[-1]["setup"], ratios))
        ly += 16
    s.append("</svg>")
    return "\n".join(s) + "\n"
