"""Helpers shared by the localization tests and benchmark."""

from tarvio import foundation


def pose_m(x, y, heading):
    """A foundation Pose at (x, y) metres with the heading in radians."""
    pose = foundation.Pose()
    pose.position = [x, y, 0.0]
    pose.heading = heading
    return pose
