#version 330 core
// A soft round dot, premultiplied.
in vec2 corner;
in vec4 color;
uniform float layerOpacity;
out vec4 fragColor;

void main() {
    float d = length(corner);
    float a = color.a * (1.0 - smoothstep(0.55, 1.0, d)) * layerOpacity;
    fragColor = vec4(color.rgb * a, a);
}
