#version 330 core
// The orb's particles: one quad per instance, six vertices each. The formations are points in
// units of 134 design points around their own centre; the symbols sit 32 points above the
// centre of the 268 x 332 design space and the "× Cancel" label 100 points below it.

// The per-frame block, twelve floats:
//   u[0] = drawable width, drawable height (pixels), time (s), view width (points)
//   u[1] = weight x (orbit), weight y (shield), weight z (presence), burst
//   u[2] = dark, motion, cancel, cancel label
uniform vec4 u[3];

layout(location = 0) in vec2 shieldPoint;  // one per instance
layout(location = 1) in vec2 cancelPoint;  // 900 points, four instances each
layout(location = 2) in vec2 powerPoint;   // one per instance

out vec2 corner;
out vec4 color;

const float kUnit = 134.0;
const vec2 kSymbolCentre = vec2(134.0, 134.0);
const vec2 kLabelCentre = vec2(134.0, 266.0);
const vec2 kDesign = vec2(268.0, 332.0);

float hash(float n) { return fract(sin(n * 12.9898) * 43758.5453); }

void main() {
    float time = u[0].z;
    float wOrbit = u[1].x;
    float wShield = u[1].y;
    float presence = u[1].z;
    float burst = u[1].w;
    float dark = u[2].x;
    float motion = u[2].y;
    float cancel = u[2].z;
    float cancelLabel = u[2].w;

    float id = float(gl_InstanceID);
    float seed = hash(id + 1.0);
    float seed2 = hash(id * 1.7 + 3.0);

    // The symbol formation: the power symbol blended into the shield.
    vec2 symbol = mix(powerPoint, shieldPoint, wShield);

    // The orbit: a slowly turning ring around the symbol's centre, each particle at its own angle
    // and radius.
    float angle = seed * 6.2831853 + time * (0.55 + 0.35 * seed2) * motion;
    float radius = 0.78 + 0.10 * (seed2 - 0.5);
    vec2 orbit = vec2(cos(angle), sin(angle)) * radius;

    vec2 p = mix(symbol, orbit, wOrbit);
    // Burst: outward push along the particle's direction, with a shimmer.
    vec2 dir = length(p) > 0.0001 ? normalize(p) : vec2(cos(seed * 6.28), sin(seed * 6.28));
    p += dir * burst * (0.6 + 0.8 * seed2);
    p += 0.006 * vec2(sin(time * 2.1 + seed * 40.0), cos(time * 1.7 + seed2 * 40.0)) * motion * presence;

    vec2 design = kSymbolCentre + p * kUnit;
    // Every fourth particle joins the "× Cancel" label while connecting.
    float labelParticle = (gl_InstanceID % 4 == 0) ? 1.0 : 0.0;
    vec2 labelPos = kLabelCentre + cancelPoint * kUnit;
    design = mix(design, labelPos, cancel * labelParticle);

    // The quad's corner from the vertex index: two triangles.
    int v = gl_VertexID % 6;
    vec2 c = (v == 0) ? vec2(-1.0, -1.0) : (v == 1) ? vec2(1.0, -1.0) : (v == 2) ? vec2(-1.0, 1.0)
           : (v == 3) ? vec2(-1.0, 1.0) : (v == 4) ? vec2(1.0, -1.0) : vec2(1.0, 1.0);
    corner = c;
    float size = (0.9 + 0.9 * seed2) * (0.6 + 0.4 * presence);  // design points
    design += c * size;

    vec2 ndc = vec2(design.x / kDesign.x * 2.0 - 1.0, 1.0 - design.y / kDesign.y * 2.0);
    gl_Position = vec4(ndc, 0.0, 1.0);

    vec3 accent = mix(vec3(0.0, 0.459, 0.663), vec3(0.310, 0.765, 0.969), dark);
    vec3 light = mix(vec3(0.55, 0.80, 0.93), vec3(0.85, 0.95, 1.0), dark);
    vec3 rgb = mix(accent, light, seed * 0.45);
    float alpha = (0.55 + 0.45 * seed2) * max(presence, 0.35);
    // The label's particles hand over to the crisp label as it appears.
    alpha *= 1.0 - cancelLabel * labelParticle;
    color = vec4(rgb, alpha);
}
