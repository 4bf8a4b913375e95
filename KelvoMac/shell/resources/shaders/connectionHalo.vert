#version 330 core
// The halo's square: 268 x 268 design points at the top of the 268 x 332 design space. Hands
// the fragment its position in design points within the square.
out vec2 position;

const vec2 kDesign = vec2(268.0, 332.0);

void main() {
    int v = gl_VertexID % 6;
    vec2 c = (v == 0) ? vec2(0.0, 0.0) : (v == 1) ? vec2(1.0, 0.0) : (v == 2) ? vec2(0.0, 1.0)
           : (v == 3) ? vec2(0.0, 1.0) : (v == 4) ? vec2(1.0, 0.0) : vec2(1.0, 1.0);
    position = c * 268.0;
    vec2 ndc = vec2(position.x / kDesign.x * 2.0 - 1.0, 1.0 - position.y / kDesign.y * 2.0);
    gl_Position = vec4(ndc, 0.0, 1.0);
}
