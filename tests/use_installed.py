"""Converts INPUT into OUTPUT with the installed /usr/bin/video-converter, as a
user does through its window, then closes it; exits non-zero on any other
outcome. The package test runs it inside the clean root where it installed the
package, under tests/headless."""

import sys

from driver import SUCCESS, VideoConverterWindow


def main(input_name, output_name):
    window = VideoConverterWindow(program="/usr/bin/video-converter")
    try:
        outcome = window.convert(input_name, output_name)
        assert outcome == SUCCESS, f"the conversion ended with {outcome}"
        window.close()
        status = window.wait_exit()
        assert status == 0, f"the program ended with status {status} after its window was closed"
    finally:
        window.end()


if __name__ == "__main__":
    main(*sys.argv[1:])
