"""Wheel-speed step response: a feedforward plus PID controller drives a
first-order motor model (time constant 0.15 s, 12 rad/s per unit of command)
to 8 rad/s and prints the response."""

from tarvio import foundation as fd

DT = 0.01
TAU = 0.15
GAIN = 12.0
TARGET = 8.0


def main() -> None:
    ff = fd.FeedforwardController(fd.Feedforward(kS=0.02, kV=1.0 / GAIN, kA=0.0))
    pid = fd.PidController(fd.PidConfig(kp=0.05, ki=0.4, kd=0.0, output_min=-1.0, output_max=1.0))
    speed = 0.0
    print(f"{'t [s]':>6} {'speed [rad/s]':>14} {'command':>8}")
    for step in range(101):
        error = TARGET - speed
        command = max(-1.0, min(1.0, ff.calculate(TARGET) + pid.update(error, DT)))
        speed += (GAIN * command - speed) * DT / TAU
        if step % 10 == 0:
            print(f"{step * DT:6.2f} {speed:14.3f} {command:8.3f}")
    print(f"final error {TARGET - speed:+.4f} rad/s")


if __name__ == "__main__":
    main()
