"""The floor of a run: the time the line needs for the bytes actually
exchanged, plus the tool's two fixed pauses:

  floor = (bytes to the loader + bytes from the loader) x 10 / baud
          + 0.400 s (line settling) + 0.020 s (after the preamble)

The runs count the bytes to the loader from the simulator's capture and
those from it from its wire log (simrun). The floor counts in full the 3
preamble bytes, which the line carries during the 20 ms pause, and the final
byte, which the tool leaves in the port's queue when it exits, so a perfect
programmer would come in up to 4 byte times (4.2 ms at 9600 baud) under it.
"""

from session import BLOCK, answers_len, wire_len

SETTLE_S = 0.400     # the tool's pause after setting the line
PREAMBLE_S = 0.020   # its pause after the preamble
# Bytes of a session that do not depend on the image, and those each block
# adds, each way.
FIXED_TO_LOADER = wire_len(0)
FIXED_FROM_LOADER = answers_len(0)
PER_BLOCK_TO_LOADER = wire_len(BLOCK) - FIXED_TO_LOADER
PER_BLOCK_FROM_LOADER = answers_len(BLOCK) - FIXED_FROM_LOADER


def floor_seconds(to_loader, from_loader, baud):
    return (to_loader + from_loader) * 10.0 / baud + SETTLE_S + PREAMBLE_S


def floor_line(size, baud):
    """The floor as a straight line through image sizes: the fixed bytes plus
    each block's share, for sizes between whole blocks too."""
    return floor_seconds(FIXED_TO_LOADER + PER_BLOCK_TO_LOADER * size / BLOCK,
                         FIXED_FROM_LOADER + PER_BLOCK_FROM_LOADER * size / BLOCK, baud)
