#version 330 core
// connectionHalo: the glowing ring behind the crisp symbols. Arguments, in the order the orb
// passes them: the square's size in design points, two reserved zeros, the connected look, the
// dark look, a reserved zero and the pixels per design point (for a one-pixel soft edge).
in vec2 position;
uniform vec2 size;
uniform float reserved1;
uniform float reserved2;
uniform float connected;
uniform float dark;
uniform float reserved3;
uniform float pixelsPerPoint;
uniform float layerOpacity;
out vec4 fragColor;

void main() {
    vec2 centre = size * 0.5;
    float r = length(position - centre);
    float ringRadius = size.x * 0.38;
    float width = 1.6 + connected * 0.8;
    float edge = 1.0 / max(pixelsPerPoint, 0.001);
    // A crisp ring with a soft glow on both sides.
    float ring = 1.0 - smoothstep(width * 0.5, width * 0.5 + edge, abs(r - ringRadius));
    float glow = exp(-pow((r - ringRadius) / (8.0 + 5.0 * connected), 2.0)) * (0.28 + 0.22 * connected);
    vec3 accent = mix(vec3(0.0, 0.459, 0.663), vec3(0.310, 0.765, 0.969), dark);
    float a = clamp(ring * 0.9 + glow, 0.0, 1.0) * layerOpacity;
    fragColor = vec4(accent * a, a);
}
