// The shared style sheet: font faces, colours and spacing, shared components.
import './fonts.css';
import './base.css';
